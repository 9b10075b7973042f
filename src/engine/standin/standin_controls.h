/*
 * Test controls of the stand-in engine library. Only tests call them (looked up with dlsym);
 * they act on every live instance of the loaded library.
 */
#ifndef ZELK_ENGINE_STANDIN_CONTROLS_H
#define ZELK_ENGINE_STANDIN_CONTROLS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queues a product event on every registered instance; returns how many took it. */
int standin_inject_event(const char* name, const char* json);
/* Queues an OnRan without batch context (activity the caller did not start). */
int standin_inject_unsolicited_reply(const char* json);
/* The next `count` calls of `method` (e.g. "SetEnabled") answer EPSDK_E_FAILED without acting;
 * a negative count fails every call until reset, 0 clears. "GetInstance" and "Register" make
 * those entry points fail the same way. */
void standin_fail_method(const char* method, int count);
/* Every later reply is held back this many milliseconds after its batch ran. */
void standin_delay_reply(int milliseconds);
/* The next `count` accepted batches run but get no reply. */
void standin_drop_reply(int count);
/* The next reply carries this text instead of its real one; NULL makes its result text NULL. */
void standin_override_reply(const char* json);
/* While non-zero, Run refuses every batch with EPSDK_E_REFUSED. */
void standin_refuse_run(int refuse);
/* How many calls of `method` were accepted since the last reset; also counts the entry points
 * "GetInstance", "ReleaseInstance", "Register" and "Unregister". */
long standin_call_count(const char* method);
/* Copies the exact bytes of the last accepted batch (NUL-terminated, cut to fit); returns its full length. */
size_t standin_last_batch(char* buffer, size_t size);
/* Copies a JSON description of the newest instance's product state; returns its full length. */
size_t standin_state(char* buffer, size_t size);
/* Scans the files below `folder` on the newest registered instance as an on-demand task and
 * reports detections in one "FileScan.OnDemand.Malware" event; returns the number found, -1 on error. */
int standin_run_on_demand_scan(const char* folder);
/* Clears every control above (instances keep their product state). */
void standin_reset(void);

typedef int (*standin_inject_event_fn)(const char*, const char*);
typedef int (*standin_inject_unsolicited_reply_fn)(const char*);
typedef void (*standin_fail_method_fn)(const char*, int);
typedef void (*standin_delay_reply_fn)(int);
typedef void (*standin_drop_reply_fn)(int);
typedef void (*standin_override_reply_fn)(const char*);
typedef void (*standin_refuse_run_fn)(int);
typedef long (*standin_call_count_fn)(const char*);
typedef size_t (*standin_last_batch_fn)(char*, size_t);
typedef size_t (*standin_state_fn)(char*, size_t);
typedef int (*standin_run_on_demand_scan_fn)(const char*);
typedef void (*standin_reset_fn)(void);

#ifdef __cplusplus
}

#include <string>

// Reads a text control whose length may change between the size query and the copy (the engine's state
// grows while a profile is applied): retries until the whole text fitted.
inline std::string standin_read_text(size_t (*read)(char*, size_t)) {
    std::string buffer(read(nullptr, 0) + 1, '\0');
    for (;;) {
        const size_t length = read(buffer.data(), buffer.size());
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.assign(length + 1, '\0');
    }
}
#endif

#endif /* ZELK_ENGINE_STANDIN_CONTROLS_H */

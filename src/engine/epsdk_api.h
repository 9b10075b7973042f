/*
 * Binary interface of the anti-malware engine library "epsdk.so".
 *
 * The daemon loads the library with dlopen and looks up EPSDK_GetInstance and
 * EPSDK_ReleaseInstance by name. Everything else is reached through the instance record.
 * Every text crossing this interface is NUL-terminated UTF-8.
 */
#ifndef ZELK_ENGINE_EPSDK_API_H
#define ZELK_ENGINE_EPSDK_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the entry points and instance operations, and the "error" numbers of
 * method results in replies. 0 is success; the daemon treats every other value as failure. */
enum EPSDK_ResultCode {
    EPSDK_OK = 0,
    EPSDK_E_FAILED = 1,           /* generic failure */
    EPSDK_E_INVALID_ARGUMENT = 2, /* a null pointer, or an input that breaks the method's rules */
    EPSDK_E_NOT_REGISTERED = 3,   /* no notification record is registered */
    EPSDK_E_BAD_BATCH = 4,        /* the batch text is not a well-formed batch */
    EPSDK_E_UNKNOWN_METHOD = 5,   /* category or method name not known */
    EPSDK_E_NOT_FOUND = 6,        /* a named profile or quarantine item does not exist */
    EPSDK_E_EXISTS = 7,           /* the restore target exists and overwriting was not asked */
    EPSDK_E_IO = 8,               /* a file operation failed */
    EPSDK_E_REFUSED = 9,          /* the engine does not accept work now */
    EPSDK_E_NOT_SUPPORTED = 10,
    EPSDK_E_ALREADY_REGISTERED = 11
};

/* The caller's notification record. The engine keeps the pointer, so the record must stay
 * valid until Unregister has returned. */
typedef struct EPSDK_Notifications {
    /* Reserved; callers set 0. */
    int size;
    /* A product event: its name and its data as a JSON document. */
    void (*OnProductEvent)(void* context, const char* event_name, const char* event_json);
    /* The reply to a batch. batch_context is the text submitted with the batch, or NULL for
     * activity the caller did not start; result is 0 when every call of the batch succeeded,
     * else the first failing call's error; result_json is the reply document. */
    void (*OnRan)(void* context, const char* batch_context, int result, const char* result_json);
} EPSDK_Notifications;

typedef struct EPSDK_Instance EPSDK_Instance;

/* The engine instance. The caller uses the four operations only; version and internal belong
 * to the engine. */
struct EPSDK_Instance {
    int version;
    void* internal;
    /* Reserved for the engine; the daemon does not call it. Answers EPSDK_E_NOT_SUPPORTED. */
    int (*Reserved)(EPSDK_Instance* instance);
    /* Accepts a JSON command batch. Returns EPSDK_OK when the batch was accepted; its reply then
     * arrives through OnRan, on an engine thread, after Run has returned. The engine copies both
     * texts before returning. */
    int (*Run)(EPSDK_Instance* instance, const char* batch_json, const char* batch_context);
    /* Registers the notification record; context is passed back to both callbacks. */
    int (*Register)(EPSDK_Instance* instance, const EPSDK_Notifications* notifications, void* context);
    /* Removes the registration. When it returns, no callback is running or will run, except
     * the one that called it. reserved must be NULL. */
    int (*Unregister)(EPSDK_Instance* instance, void* reserved);
};

/* Creates an instance. flags must be 0. Returns EPSDK_OK and stores the instance in *out. */
int EPSDK_GetInstance(EPSDK_Instance** out, int flags);
/* Ends an instance: unregisters it when still registered, stops its threads and frees it. */
void EPSDK_ReleaseInstance(EPSDK_Instance* instance);

/* Pointer types for the names looked up with dlsym. */
typedef int (*EPSDK_GetInstanceFn)(EPSDK_Instance** out, int flags);
typedef void (*EPSDK_ReleaseInstanceFn)(EPSDK_Instance* instance);

#define EPSDK_GET_INSTANCE_SYMBOL "EPSDK_GetInstance"
#define EPSDK_RELEASE_INSTANCE_SYMBOL "EPSDK_ReleaseInstance"

#ifdef __cplusplus
}
#endif

#endif /* ZELK_ENGINE_EPSDK_API_H */

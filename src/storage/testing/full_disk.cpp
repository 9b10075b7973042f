/*
 * Wraps SQLite's default file system in a layer that passes file calls on to the real file and,
 * while a process-wide flag is set, answers writes with SQLITE_FULL. install() copies the default
 * VFS, changes its name, file size and open call, and registers the copy as the new default. From
 * then on layer_open places the real file right behind the layer's own struct and gives SQLite a
 * method table whose entries find that real file again.
 */
#include "storage/testing/full_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace zelk::testing {
namespace {

// Read at each write, so a switch also takes effect on connections that are already open through
// the layer.
std::atomic<bool> g_full{false};
// Set in install() before the layer is registered, so layer_open can rely on it.
sqlite3_vfs* g_real = nullptr;

// The layer's file: its own methods first, the real file right behind it.
struct LayerFile {
    // Must stay the first member: SQLite holds only a sqlite3_file pointer, and the casts in
    // real_of and layer_open need both addresses to be equal.
    sqlite3_file base;
    // The first byte after this struct. The room for the real file exists because install() adds
    // its size to szOsFile.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<LayerFile*>(file)->real(); }

int layer_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int layer_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real_of(f)->pMethods->xRead(real_of(f), buffer, amount, offset);
}
// Fails before the real write is called, so not even part of the buffer reaches the file.
int layer_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (g_full.load()) {
        return SQLITE_FULL;
    }
    return real_of(f)->pMethods->xWrite(real_of(f), buffer, amount, offset);
}
int layer_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int layer_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int layer_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int layer_lock(sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); }
int layer_unlock(sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); }
int layer_check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int layer_file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int layer_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int layer_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The shared-memory calls belong to version 2 and the fetch pair to version 3. Tables of a lower
// version hold null there, so these are reached only when the real file offers them.
int layer_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int layer_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void layer_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int layer_shm_unmap(sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); }
int layer_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int layer_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

// Version 3 methods; a real file of a lower version gets a table cut to its version.
const sqlite3_io_methods kMethods[4] = {
    {},
    {1, layer_close, layer_read, layer_write, layer_truncate, layer_sync, layer_file_size, layer_lock, layer_unlock,
     layer_check_reserved, layer_file_control, layer_sector_size, layer_device, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {2, layer_close, layer_read, layer_write, layer_truncate, layer_sync, layer_file_size, layer_lock, layer_unlock,
     layer_check_reserved, layer_file_control, layer_sector_size, layer_device, layer_shm_map, layer_shm_lock,
     layer_shm_barrier, layer_shm_unmap, nullptr, nullptr},
    {3, layer_close, layer_read, layer_write, layer_truncate, layer_sync, layer_file_size, layer_lock, layer_unlock,
     layer_check_reserved, layer_file_control, layer_sector_size, layer_device, layer_shm_map, layer_shm_lock,
     layer_shm_barrier, layer_shm_unmap, layer_fetch, layer_unfetch},
};

int layer_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* layer = reinterpret_cast<LayerFile*>(file);
    // SQLite calls no method, not even xClose, on a file whose table is null, so it stays null
    // until the real open has succeeded.
    layer->base.pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, layer->real(), flags, out_flags);
    if (rc == SQLITE_OK && layer->real()->pMethods != nullptr) {
        const int version = layer->real()->pMethods->iVersion;
        // The index is the version, held to 1..3: version 2 takes the table without the fetch
        // pair, version 4 takes the third. The empty entry 0 is never chosen.
        layer->base.pMethods = &kMethods[version < 1 ? 1 : (version > 3 ? 3 : version)];
    }
    return rc;
}

// SQLite keeps the pointer it is given at registration, so this must live as long as the process.
sqlite3_vfs g_layer;

}  // namespace

FullDisk& FullDisk::install() {
    // The initializer runs once even with concurrent callers; if it throws, the next call tries
    // again.
    static FullDisk* disk = [] {
        g_real = sqlite3_vfs_find(nullptr);
        if (g_real == nullptr) {
            throw std::runtime_error("no default SQLite file system");
        }
        // Keeps the default's other entry points, such as delete and access, together with the
        // data pointer they use.
        std::memcpy(&g_layer, g_real, sizeof g_layer);
        g_layer.zName = "zelk-full-disk";
        // SQLite allocates this many bytes per file: the layer's struct, then the real file's own.
        g_layer.szOsFile = static_cast<int>(sizeof(LayerFile)) + g_real->szOsFile;
        g_layer.xOpen = layer_open;
        g_layer.pNext = nullptr;
        if (sqlite3_vfs_register(&g_layer, 1) != SQLITE_OK) {
            throw std::runtime_error("cannot register the full-disk file system");
        }
        return new FullDisk();
    }();
    return *disk;
}

void FullDisk::set_full(bool full) { g_full.store(full); }

bool FullDisk::full() const { return g_full.load(); }

}  // namespace zelk::testing

#pragma once

// A full disk for SQLite, switched on and off by a test: a file-system layer (VFS) over the default one, made the
// default, through which every connection opened afterwards reads and writes. While the disk is full every write
// fails with SQLITE_FULL, as on a file system without space; reads, locks and syncs go on.

namespace zelk::testing {

class FullDisk {
public:
    // Installs the layer once per process (later calls answer the same object); connections opened before it
    // keep the file system they had.
    static FullDisk& install();

    void set_full(bool full);
    bool full() const;

    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    FullDisk() = default;
};

}  // namespace zelk::testing

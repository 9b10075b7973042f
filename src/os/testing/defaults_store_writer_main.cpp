// Writes one key of a defaults store from a process of its own: defaults_store_writer PATH KEY JSON
// (JSON "null" removes the key).
#include "os/defaults_store.h"
#include "os/testing/simple_writer.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PATH KEY JSON\n", argv[0]);
        return 2;
    }
    auto store = zelk::os::DefaultsStore::open(argv[1], zelk::os::testing::write_by_rename);
    if (!store) {
        return 1;
    }
    auto value = nlohmann::json::parse(argv[3], nullptr, false);
    if (value.is_discarded()) {
        return 2;
    }
    if (value.is_null()) {
        store->remove_object(argv[2]);
    } else {
        store->set_object(argv[2], value);
    }
    return 0;
}

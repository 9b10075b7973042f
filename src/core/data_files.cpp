#include "core/data_files.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zelk {

const DataFileEntry& data_file_entry(DataFile file) {
    const auto it = std::find_if(kDataFiles.begin(), kDataFiles.end(),
                                 [file](const DataFileEntry& entry) { return entry.file == file; });
    if (it == kDataFiles.end()) {
        throw std::logic_error("a data file without an entry in the table");
    }
    return *it;
}

std::filesystem::path data_file_path(const DataPaths& paths, DataFile file) {
    const auto& entry = data_file_entry(file);
    switch (entry.place) {
        case DataFileEntry::Place::data_dir:
            return paths.data_dir / entry.name;
        case DataFileEntry::Place::environment:
            return entry.name.empty() ? paths.environment_dir : paths.environment_dir / entry.name;
        case DataFileEntry::Place::database:
            return paths.database_file.string() + std::string(entry.name);
    }
    throw std::logic_error("a data file in no place");
}

std::filesystem::path data_file_path(const std::filesystem::path& data_dir, DataFile file) {
    const auto& entry = data_file_entry(file);
    if (entry.place != DataFileEntry::Place::data_dir) {
        throw std::logic_error("a file of an environment asked for without one");
    }
    return data_dir / entry.name;
}

std::vector<std::filesystem::path> trusted_data_files(const DataPaths& paths) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : kDataFiles) {
        if (entry.trusted_at_start) {
            files.push_back(data_file_path(paths, entry.file));
        }
    }
    return files;
}

std::vector<std::filesystem::path> bundle_left_out_files(const DataPaths& paths) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : kDataFiles) {
        if (entry.left_out_of_bundle) {
            files.push_back(data_file_path(paths, entry.file));
        }
    }
    return files;
}

}  // namespace zelk

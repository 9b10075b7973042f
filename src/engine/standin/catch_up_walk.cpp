#include "engine/standin/catch_up_walk.h"

#include "engine/standin/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace zelk::standin {

namespace {

bool not_before(const struct timespec& t, const struct timespec& since) {
    return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

struct Walk {
    const CatchUpWalk& params;
    std::vector<std::string> taken;
    std::size_t more = 0;

    bool skipped(const std::string& path) const {
        return std::any_of(params.skip.begin(), params.skip.end(), [&](const std::string& s) {
            return path == s || (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == '/');
        });
    }
    // Whether a file with this status is taken: `whole` and `whole_again` say that a folder above it changed
    // since `since` or since `scanned_since`.
    bool wanted(const std::string& path, const struct stat& st, bool whole, bool whole_again) const {
        const bool scanned = !params.after.empty() && !CatchUpWalk::walk_order(params.after, path);
        if (!scanned) return whole || not_before(st.st_ctim, params.since);
        return params.scanned_since && (whole_again || not_before(st.st_ctim, *params.scanned_since));
    }
    void folder(const std::string& dir, bool root, bool whole, bool whole_again) {
        if (skipped(dir)) return;
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat self {};
        if (!fd || ::fstat(fd.get(), &self) != 0) return;
        const bool changed = not_before(self.st_ctim, params.since);
        const bool changed_again = params.scanned_since && not_before(self.st_ctim, *params.scanned_since);
        std::vector<std::string> names = folder_names(fd.get());
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string child = dir == "/" ? "/" + name : dir + "/" + name;
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // A whole tree past the previous slice's end is walked; one before it only for what changed again.
                folder(child, false, whole || (changed && !root), whole_again || (changed_again && !root));
            } else if (S_ISREG(st.st_mode) && !skipped(child) &&
                       wanted(child, st, whole || changed, whole_again || changed_again)) {
                if (taken.size() < params.limit) {
                    taken.push_back(child);
                } else {
                    ++more;
                }
            }
        }
    }
};

}  // namespace

bool CatchUpWalk::walk_order(const std::string& a, const std::string& b) {
    // Component by component: a folder's tree comes where its name sorts, before a sibling that extends its name.
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
}

std::vector<std::string> CatchUpWalk::slice(const std::vector<std::string>& roots, std::size_t& more) const {
    Walk walk{*this, {}, 0};
    // In the walk's order too, so that where a slice ended tells every root whether it was walked.
    std::vector<std::string> ordered;
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        ordered.push_back(std::move(root));
    }
    std::sort(ordered.begin(), ordered.end(), walk_order);
    for (const auto& root : ordered) walk.folder(root, true, false, false);
    more = walk.more;
    return std::move(walk.taken);
}

}  // namespace zelk::standin

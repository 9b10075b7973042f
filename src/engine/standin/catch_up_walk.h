#pragma once

#include <ctime>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelk::standin {

// The files a catch-up scans, one slice at a time. Regular files whose status changed (ctime) at or after `since`,
// and every file of a folder that changed since (a folder moved in keeps its files' older times; below a watched
// root, of its whole tree), in the walk's order: names sorted byte-wise, each folder's tree where its name
// sorts. A slice is the first `limit` of them past `after`; the rest are only counted, and the next slice starts
// after the last one scanned, so slices follow each other through the tree and none is looked at twice.
struct CatchUpWalk {
    struct timespec since {};
    std::size_t limit = 0;
    // Where the previous slice ended ("" for the first). Files at or before it were scanned already: they are
    // taken again only when they changed at or after `scanned_since` (not set: never).
    std::string after;
    std::optional<struct timespec> scanned_since;
    std::vector<std::string> skip;  // folders left out, with their trees

    // Up to `limit` files of the slice; `more` is how many more wait past it.
    std::vector<std::string> slice(const std::vector<std::string>& roots, std::size_t& more) const;

    // Whether `a` comes before `b` in the walk's order.
    static bool walk_order(const std::string& a, const std::string& b);
};

}  // namespace zelk::standin

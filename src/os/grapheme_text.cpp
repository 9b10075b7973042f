/*
 * Strips a suffix and counts characters by cutting text into grapheme clusters with ICU. UTF-8
 * input becomes UTF-16, cluster_bounds lists the cut points, and both public functions work on
 * those offsets. The suffix is compared only after both sides went through nfc, and the part that
 * is kept goes back to UTF-8.
 */
#include "os/grapheme_text.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace zelk::os {
namespace {

// Start offsets (UTF-16 units) of every cluster, plus the end.
std::vector<int32_t> cluster_bounds(const icu::UnicodeString& s) {
    std::vector<int32_t> bounds;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data fall back to code points; never fails the caller.
        for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
            bounds.push_back(i);
        }
        bounds.push_back(s.length());
        return bounds;
    }
    it->setText(s);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) {
        bounds.push_back(b);
    }
    // Callers take size() - 1 as the cluster count, so an empty list would wrap round to a huge
    // number.
    if (bounds.empty()) {
        bounds.push_back(0);
    }
    return bounds;
}

icu::UnicodeString nfc(const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) {
        return s;
    }
    icu::UnicodeString out = n->normalize(s, status);
    return U_FAILURE(status) ? s : out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::size_t grapheme_count(std::string_view text) {
    return cluster_bounds(from_utf8(text)).size() - 1;
}

std::string remove_grapheme_suffix(std::string_view text, std::string_view suffix) {
    const icu::UnicodeString t = from_utf8(text);
    const icu::UnicodeString s = from_utf8(suffix);
    const std::size_t suffix_clusters = cluster_bounds(s).size() - 1;
    if (suffix_clusters == 0) {
        return std::string(text);
    }
    const std::vector<int32_t> bounds = cluster_bounds(t);
    const std::size_t text_clusters = bounds.size() - 1;
    if (text_clusters < suffix_clusters) {
        return std::string(text);
    }
    // Takes as many clusters off the end as the suffix has. For "cafe" plus a combining acute the
    // bounds are 0, 1, 2, 3, 5; a one-cluster suffix cuts at bounds[4 - 1] = 3, leaving both units
    // of the accented letter in the tail.
    const int32_t cut = bounds[text_clusters - suffix_clusters];
    const icu::UnicodeString tail(t, cut);
    if (nfc(tail) != nfc(s)) {
        return std::string(text);
    }
    std::string out;
    icu::UnicodeString(t, 0, cut).toUTF8String(out);
    return out;
}

}  // namespace zelk::os

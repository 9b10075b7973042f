/*
 * Runs ReserveFile against real files in a temporary folder: what is written, marked gone, moved
 * or damaged through one object is checked by loading the same path through another. Loading
 * answers the surviving records with their places, so the tests compare ids, offsets and sizes
 * with the spans that write gave. The small capacities make the file fill up after a few records,
 * and the large one lets a record outgrow one read piece. Each test owns its folder, so they share
 * no state.
 */
#include "storage/events/reserve_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/temp_root.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The name "n3" gives the text {"name":"n3"}, so a loaded record can be told by its text as well
// as its id.
JournalGroup one_event(const std::string& name) {
    return JournalGroup{{}, {NewEvent{28, R"({"name":")" + name + "\"}", 0}}};
}

// Uses EXPECT because the ASSERT macros need a function that returns void. Also checks that
// nothing was set aside, so a test starts from the file it meant to open.
ReserveFile opened(const fs::path& path, std::size_t capacity) {
    std::optional<ReserveFile::Oversized> oversized;
    auto file = ReserveFile::open(path, capacity, oversized);
    EXPECT_TRUE(file.has_value());
    EXPECT_FALSE(oversized.has_value());
    return std::move(*file);
}

// Keeps the order of the records, so comparing the result checks oldest first as well as which ids
// survived.
std::vector<std::uint64_t> ids(const ReserveFile::Loaded& loaded) {
    std::vector<std::uint64_t> out;
    for (const auto& r : loaded.records) {
        out.push_back(r.id);
    }
    return out;
}

TEST(ReserveFileTest, RecordsWrittenAreLoadedBackButNotThoseMarkedGone) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "reserve";
    std::vector<ReserveFile::Span> spans;
    // Names no records to move: the file here is far larger than its three records.
    const auto none_kept = [] { return std::vector<ReserveFile::Kept>(); };
    {
        // This object lives in a scope of its own, so its descriptor is closed before the file is
        // opened again below.
        auto file = opened(path, 64 * 1024);
        ASSERT_TRUE(file.allocate().has_value());
        EXPECT_EQ(file.size(), 64u * 1024);
        const auto loaded = file.load();
        EXPECT_TRUE(loaded.records.empty());
        // Blocks alone are no header: the file loads as empty and not current until write_header
        // runs.
        EXPECT_FALSE(loaded.current);
        ASSERT_TRUE(file.write_header().has_value());
        for (std::uint64_t id : {1, 2, 3}) {
            auto span = file.write(id, one_event("n" + std::to_string(id)), none_kept);
            ASSERT_TRUE(span.has_value());
            ASSERT_TRUE(span->has_value());
            spans.push_back(**span);
        }
        // spans counts from 0, so this is the record with id 2.
        ASSERT_TRUE(file.mark_gone(spans[1]).has_value());
    }
    auto file = opened(path, 64 * 1024);
    const auto loaded = file.load();
    ASSERT_TRUE(loaded.read.has_value());
    EXPECT_TRUE(loaded.current);
    EXPECT_EQ(ids(loaded), (std::vector<std::uint64_t>{1, 3}));
    // One above the highest id, 3; the gap left by id 2 is not filled.
    EXPECT_EQ(loaded.next_id, 4u);
    EXPECT_EQ(loaded.records[1].group.events.front().raw_event, R"({"name":"n3"})");
    ASSERT_TRUE(loaded.records[1].in_file.has_value());
    EXPECT_EQ(loaded.records[1].in_file->offset, spans[2].offset);
    EXPECT_EQ(loaded.damaged.size(), 0u);
}

// A capacity of 1024 less the 24 header bytes has room for about nine records of 110 bytes.
TEST(ReserveFileTest, AtTheEndTheKeptRecordsMoveToTheStartOrTheWriteFindsNoRoom) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "reserve";
    auto file = opened(path, 1024);
    ASSERT_TRUE(file.allocate().has_value());
    (void)file.load();
    struct Held {
        std::uint64_t id;
        JournalGroup group;
        std::optional<ReserveFile::Span> in_file;
    };
    std::vector<Held> held;
    // Runs inside write, after the new entry was pushed, so the pointers into held stay good while
    // write uses them. The new entry has no place yet and is left out.
    const auto kept = [&] {
        std::vector<ReserveFile::Kept> out;
        for (auto& h : held) {
            if (h.in_file) {
                out.push_back(ReserveFile::Kept{h.id, &h.group, &*h.in_file});
            }
        }
        return out;
    };
    // Records of about 110 bytes: the first ones are marked gone, so that the last one kept moves to the start.
    std::uint64_t id = 1;
    // Ids 1 to 7 are marked gone at once, but their space is not used again yet, so id 8 lands
    // near 24 + 7 * 110 = 794.
    for (; id <= 8; ++id) {
        held.push_back(Held{id, one_event("n" + std::to_string(id)), std::nullopt});
        auto span = file.write(id, held.back().group, kept);
        ASSERT_TRUE(span.has_value());
        ASSERT_TRUE(span->has_value()) << id;
        held.back().in_file = **span;
        if (id < 8) {
            ASSERT_TRUE(file.mark_gone(*held.back().in_file).has_value());
            held.pop_back();
        }
    }
    const std::size_t before = held.front().in_file->offset;
    std::optional<ReserveFile::Span> last;
    // An offset below the old place of id 8 shows that room was made. With records of 110 bytes,
    // id 9 goes to 904 and ends at 1014; id 10 no longer fits, so 8 and 9 move to 24 and 134 and
    // id 10 lands at 244.
    for (; !last || last->offset > before; ++id) {
        held.push_back(Held{id, one_event("n" + std::to_string(id)), std::nullopt});
        auto span = file.write(id, held.back().group, kept);
        ASSERT_TRUE(span.has_value());
        ASSERT_TRUE(span->has_value()) << id;
        held.back().in_file = last = **span;
    }
    // The new place arrives through the Span pointer that kept handed out.
    EXPECT_EQ(held.front().in_file->offset, ReserveFile::kHeaderBytes);

    // Now full of kept records: no room, and nothing moved.
    std::optional<ReserveFile::Span> none = ReserveFile::Span{};
    // Starts from an engaged Span so that the loop runs at least once, and ends at the first write
    // that answers no place.
    for (; none; ++id) {
        held.push_back(Held{id, one_event("n" + std::to_string(id)), std::nullopt});
        auto span = file.write(id, held.back().group, kept);
        ASSERT_TRUE(span.has_value());
        none = *span;
        held.back().in_file = none;
    }
    // The last entry found no room, so the file does not hold it and the load must not answer it.
    held.pop_back();

    auto again = opened(path, 1024);
    const auto loaded = again.load();
    ASSERT_TRUE(loaded.read.has_value());
    std::vector<std::uint64_t> want;
    for (const auto& h : held) {
        want.push_back(h.id);
    }
    // Each id must come back once and in the order written, the moved ones included.
    EXPECT_EQ(ids(loaded), want);
}

TEST(ReserveFileTest, AFileLargerThanItsCapacityIsSetAsideAndMadeAnew) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "reserve";
    // The temporary stream is destroyed at the end of this statement, so all 2048 bytes are in the
    // file before it is opened.
    std::ofstream(path) << std::string(2048, 'x');
    std::optional<ReserveFile::Oversized> oversized;
    auto file = ReserveFile::open(path, 1024, oversized);
    ASSERT_TRUE(file.has_value());
    // The new file has no blocks until allocate runs.
    EXPECT_EQ(file->size(), 0u);
    ASSERT_TRUE(oversized.has_value());
    EXPECT_EQ(oversized->size, 2048u);
    ASSERT_TRUE(oversized->aside.has_value());
    EXPECT_EQ(fs::file_size(*oversized->aside), 2048u);
    EXPECT_EQ(fs::file_size(path), 0u);
}

// The records behind a damaged one are looked for in pieces of the file: one whose magic lies across two pieces, a
// byte of it damaged or none, is found all the same, and the damaged one is named with its place and size.
TEST(ReserveFileTest, ARecordBehindADamagedOneIsFoundWhereverItsMagicFalls) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "reserve";
    const auto none_kept = [] { return std::vector<ReserveFile::Kept>(); };
    const auto sized = [](std::size_t text) { return JournalGroup{{}, {NewEvent{28, std::string(text, 'x'), 0}}}; };
    std::size_t overhead = 0;  // of a record beyond its event's text
    {
        auto file = opened(path, 1024);
        ASSERT_TRUE(file.allocate().has_value());
        auto span = file.write(1, sized(10), none_kept);
        ASSERT_TRUE(span.has_value() && span->has_value());
        // What remains beyond the 10 bytes of text; it lets a record be made with an exact size
        // later.
        overhead = (*span)->size - 10;
    }
    constexpr std::size_t kPiece = 64 * 1024;  // as the reader reads
    // The damaged record starts at 24, so the second piece starts at 25 + 65536 = 65561 and the
    // next record at 65561 + shift. Its 8 magic bytes end a byte before the border at -9, touch it
    // at -8, cross it from -7 to -1, start on it at 0 and a byte behind it at 1.
    for (int shift = -9; shift <= 1; ++shift) {
        for (const std::size_t magic_byte : {std::size_t{8}, std::size_t{0}, std::size_t{7}}) {  // 8: none
            SCOPED_TRACE("shift " + std::to_string(shift) + ", magic byte " + std::to_string(magic_byte));
            // Without this, the records of the previous round would still be in the file.
            fs::remove(path);
            auto file = opened(path, 256 * 1024);
            ASSERT_TRUE(file.allocate().has_value());
            (void)file.load();
            ASSERT_TRUE(file.write_header().has_value());
            // The search starts a byte behind the damaged record's start: its next piece begins kPiece further.
            const std::size_t big_size = static_cast<std::size_t>(static_cast<int>(kPiece) + 1 + shift);
            auto big = file.write(1, sized(big_size - overhead), none_kept);
            ASSERT_TRUE(big.has_value() && big->has_value());
            // Guards the arithmetic: if the overhead changed with the text's length, the magic
            // would miss its intended place.
            ASSERT_EQ((*big)->size, big_size);
            auto behind = file.write(2, sized(20), none_kept);
            ASSERT_TRUE(behind.has_value() && behind->has_value());
            {
                // Opening for both reading and writing keeps the content; the scope closes the
                // stream, which flushes the changed bytes before the load.
                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                const auto flip = [&](std::size_t at) {
                    f.seekg(static_cast<std::streamoff>(at));
                    const char c = static_cast<char>(f.get());
                    // Reading moved the stream's position on by one, so it is set back before the
                    // write.
                    f.seekp(static_cast<std::streamoff>(at));
                    f.put(static_cast<char>(c ^ 0x08));
                };
                // Byte 1000 lies behind the magic and well inside the record.
                flip((*big)->offset + 1000);
                if (magic_byte < 8) flip((*behind)->offset + magic_byte);
            }
            const auto loaded = opened(path, 256 * 1024).load();
            ASSERT_TRUE(loaded.read.has_value());
            EXPECT_EQ(ids(loaded), (std::vector<std::uint64_t>{2}));
            ASSERT_EQ(loaded.damaged.size(), 1u);
            EXPECT_EQ(loaded.damaged[0].offset, (*big)->offset);
            // The damage must end exactly where the next record starts, even when that one's magic
            // is damaged too.
            EXPECT_EQ(loaded.damaged[0].bytes, (*big)->size);
            EXPECT_EQ(loaded.mended.size(), magic_byte < 8 ? 1u : 0u);
            EXPECT_FALSE(loaded.cut);
        }
    }
}

}  // namespace
}  // namespace zelk

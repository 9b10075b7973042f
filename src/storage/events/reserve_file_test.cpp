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

JournalGroup one_event(const std::string& name) {
    return JournalGroup{{}, {NewEvent{28, R"({"name":")" + name + "\"}", 0}}};
}

ReserveFile opened(const fs::path& path, std::size_t capacity) {
    std::optional<ReserveFile::Oversized> oversized;
    auto file = ReserveFile::open(path, capacity, oversized);
    EXPECT_TRUE(file.has_value());
    EXPECT_FALSE(oversized.has_value());
    return std::move(*file);
}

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
    const auto none_kept = [] { return std::vector<ReserveFile::Kept>(); };
    {
        auto file = opened(path, 64 * 1024);
        ASSERT_TRUE(file.allocate().has_value());
        EXPECT_EQ(file.size(), 64u * 1024);
        const auto loaded = file.load();
        EXPECT_TRUE(loaded.records.empty());
        EXPECT_FALSE(loaded.current);
        ASSERT_TRUE(file.write_header().has_value());
        for (std::uint64_t id : {1, 2, 3}) {
            auto span = file.write(id, one_event("n" + std::to_string(id)), none_kept);
            ASSERT_TRUE(span.has_value());
            ASSERT_TRUE(span->has_value());
            spans.push_back(**span);
        }
        ASSERT_TRUE(file.mark_gone(spans[1]).has_value());
    }
    auto file = opened(path, 64 * 1024);
    const auto loaded = file.load();
    ASSERT_TRUE(loaded.read.has_value());
    EXPECT_TRUE(loaded.current);
    EXPECT_EQ(ids(loaded), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(loaded.next_id, 4u);
    EXPECT_EQ(loaded.records[1].group.events.front().raw_event, R"({"name":"n3"})");
    ASSERT_TRUE(loaded.records[1].in_file.has_value());
    EXPECT_EQ(loaded.records[1].in_file->offset, spans[2].offset);
    EXPECT_EQ(loaded.damaged.size(), 0u);
}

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
    for (; !last || last->offset > before; ++id) {
        held.push_back(Held{id, one_event("n" + std::to_string(id)), std::nullopt});
        auto span = file.write(id, held.back().group, kept);
        ASSERT_TRUE(span.has_value());
        ASSERT_TRUE(span->has_value()) << id;
        held.back().in_file = last = **span;
    }
    EXPECT_EQ(held.front().in_file->offset, ReserveFile::kHeaderBytes);

    // Now full of kept records: no room, and nothing moved.
    std::optional<ReserveFile::Span> none = ReserveFile::Span{};
    for (; none; ++id) {
        held.push_back(Held{id, one_event("n" + std::to_string(id)), std::nullopt});
        auto span = file.write(id, held.back().group, kept);
        ASSERT_TRUE(span.has_value());
        none = *span;
        held.back().in_file = none;
    }
    held.pop_back();

    auto again = opened(path, 1024);
    const auto loaded = again.load();
    ASSERT_TRUE(loaded.read.has_value());
    std::vector<std::uint64_t> want;
    for (const auto& h : held) {
        want.push_back(h.id);
    }
    EXPECT_EQ(ids(loaded), want);
}

TEST(ReserveFileTest, AFileLargerThanItsCapacityIsSetAsideAndMadeAnew) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "reserve";
    std::ofstream(path) << std::string(2048, 'x');
    std::optional<ReserveFile::Oversized> oversized;
    auto file = ReserveFile::open(path, 1024, oversized);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 0u);
    ASSERT_TRUE(oversized.has_value());
    EXPECT_EQ(oversized->size, 2048u);
    ASSERT_TRUE(oversized->aside.has_value());
    EXPECT_EQ(fs::file_size(*oversized->aside), 2048u);
    EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace zelk

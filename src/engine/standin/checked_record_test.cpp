// The checked records of the quarantine folder: one changed byte or a cut costs the record it hit and never reads
// as another value; a flipped line feed between records of a document costs none of them.
#include "engine/standin/checked_record.h"

#include "core/testing/temp_root.h"
#include "core/utils.h"
#include "engine/standin/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zelk::standin::checked_record {
namespace {

namespace fs = std::filesystem;

// Byte classes of a record: its check, the separators, the kind, the payload's syntax, digits, text, its line feed.
constexpr unsigned char kFlips[] = {0x01, 0x02, 0x10, 0x20, 0x80, 0xFF};

// Damages one sound record in three ways: each byte altered by each mask, a cut at every length,
// and extra bytes after it. A CRC-32 catches any change confined to one byte, so none of these
// flips can pass by luck.
TEST(CheckedRecord, AFileOfOneRecordFailsAtEveryFlipAndEveryCut) {
    const std::string payload = R"({"pathHex":"2f686f6d652f75","since":"1766000000.123456789"})";
    const std::string text = line('P', payload);
    const auto sound = decode(text, 'P');
    ASSERT_EQ(sound.state, State::kSound);
    EXPECT_EQ(sound.payload, payload);
    EXPECT_FALSE(sound.earlier_form);
    // The record is intact and its check matches here; the kind asked for is what differs. A sound
    // record of one file must not be taken for that of another.
    EXPECT_EQ(decode(text, 'M').state, State::kDamaged) << "another kind of record";
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (unsigned char mask : kFlips) {
            std::string flipped = text;
            // No mask is zero, so the byte differs each time. Mask 0x20 changes the case of a hex
            // letter: a decoder that took the check's digits in either case would read that flip
            // as sound and fail here.
            flipped[at] = static_cast<char>(flipped[at] ^ mask);
            EXPECT_EQ(decode(flipped, 'P').state, State::kDamaged) << "byte " << at << " ^ " << int(mask);
        }
        // The cuts run from the empty text (at = 0) to the whole record without its line feed (at
        // = size - 1), so the line feed is a required part of the record.
        EXPECT_EQ(decode(text.substr(0, at), 'P').state, State::kDamaged) << "cut at " << at;
    }
    // Each half is sound by itself, so a decoder that stopped at the first line feed would wrongly
    // accept this.
    EXPECT_EQ(decode(text + text, 'P').state, State::kDamaged) << "two records where one belongs";
    EXPECT_EQ(decode(text + "x", 'P').state, State::kDamaged);
}

// The older form is accepted only when the caller passes a reader for it. The result then carries
// earlier_form, which tells the caller to write the file anew.
TEST(CheckedRecord, TheEarlierFormIsReadOnlyThroughItsOwnReader) {
    const std::string body = R"({"pathHex":"2f61"})";
    const std::string earlier = sha256_hex(body) + " " + body + "\n";
    EXPECT_EQ(decode(earlier, 'S').state, State::kDamaged) << "not without its reader";
    const auto read = decode(earlier, 'S', sha256_form);
    ASSERT_EQ(read.state, State::kSound);
    EXPECT_EQ(read.payload, body);
    EXPECT_TRUE(read.earlier_form);
    std::string flipped = earlier;
    // The digest takes 64 characters and the space one, so the body starts at 65 and byte 70 is
    // the "h" of "pathHex". It becomes "i", which leaves valid JSON: only the digest can tell.
    flipped[70] ^= 0x01;
    EXPECT_EQ(decode(flipped, 'S', sha256_form).state, State::kDamaged);
}

// A document of five records, damaged in every way one byte or a cut can: only records that were written are
// taken, each at most once, and a flipped line feed loses none.
TEST(CheckedRecord, ADocumentLosesOnlyTheRecordAByteHit) {
    // The payloads differ in number and in length, so a record that is repeated, altered or out of
    // place cannot pass for another one.
    const std::vector<std::string> payloads{R"({"n":1,"p":"a"})", R"({"n":2,"p":"bb"})", R"({"n":3,"p":"ccc"})",
                                            R"({"n":4,"p":"dddd"})", R"({"n":5,"p":"eeeee"})"};
    std::string doc = "{\"head\":[\n";
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        doc += entry("entry", payloads[i]) + (i + 1 < payloads.size() ? ",\n" : "\n");
    }
    doc += "]}\n";
    struct Result {
        std::vector<std::string> taken;
        std::size_t damaged = 0;
        bool head = false;
        bool ended = false;
    };
    const auto read = [&](const std::string& text) {
        Result r;
        // The key, the end line and the head must match what the document above was built with, or
        // the sound copy would already count as damaged.
        DocumentReader reader({"entry", "]}", [](std::string_view head) { return head == "{\"head\":["; },
                               [&](std::string_view payload, std::uint64_t offset, bool checked) {
                                   // Where it lies is where it is read from again.
                                   EXPECT_EQ(text.substr(offset, payload.size()), payload);
                                   // This document holds only checked entries. One offered as a
                                   // bare record can only come from the damage, so it is refused,
                                   // which the reader counts as damage.
                                   if (!checked) return false;
                                   r.taken.emplace_back(payload);
                                   return true;
                               }});
        // Splits the text as a caller of the reader must: each line without its line feed, with
        // the offset of its first byte. For "ab\ncd" that is "ab" at 0, complete, then "cd" at 3,
        // not complete. An empty text hands over no line at all.
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t nl = text.find('\n', pos);
            reader.line(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos),
                        pos, nl != std::string::npos, false);
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        r.damaged = reader.damaged();
        r.head = reader.head_read();
        r.ended = reader.ended();
        return r;
    };
    // The undamaged document comes first: without it, a reader that reported damage for everything
    // would meet many of the checks below.
    const auto sound = read(doc);
    EXPECT_EQ(sound.taken, payloads);
    EXPECT_EQ(sound.damaged, 0u);
    EXPECT_TRUE(sound.head && sound.ended);

    const std::set<std::string> written(payloads.begin(), payloads.end());
    for (std::size_t at = 0; at < doc.size(); ++at) {
        for (unsigned char mask : kFlips) {
            std::string damaged = doc;
            damaged[at] = static_cast<char>(damaged[at] ^ mask);
            const auto r = read(damaged);
            SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
            // With five records, at least four must survive any flip, including one in the head or
            // the end line, which hold no record.
            EXPECT_GE(r.taken.size(), payloads.size() - 1) << "one byte costs one record at most";
            // A set drops duplicates, so equal sizes mean that no record was handed over twice,
            // for instance while a joined line was being taken apart.
            EXPECT_EQ(std::set<std::string>(r.taken.begin(), r.taken.end()).size(), r.taken.size());
            for (const auto& t : r.taken) EXPECT_TRUE(written.count(t)) << t;
            // The document has seven line feeds and the last is left out, since no line follows it
            // to be joined. The other six join the head to the first record, two neighbouring
            // records, or the last record to the end line.
            if (doc[at] == '\n' && at + 1 < doc.size()) {
                EXPECT_EQ(r.taken, payloads) << "a joined line gives its records back";
            }
            // A caller has to look at all three signs: a flip may show as a damaged line, as an
            // end line not recognised, or as a head not recognised.
            EXPECT_TRUE(r.damaged != 0 || !r.ended || !r.head) << "damage is never silent";
        }
    }
    // The longest cut removes just the final line feed. All five records may still be read then,
    // yet the document must not pass as whole.
    for (std::size_t cut = 0; cut < doc.size(); ++cut) {
        const auto r = read(doc.substr(0, cut));
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_FALSE(r.ended && r.damaged == 0) << "a cut is never a sound document";
        // Comparing by index asks for more than membership: the records taken must be the first
        // ones, in their order, with no gap.
        for (std::size_t i = 0; i < r.taken.size(); ++i) EXPECT_EQ(r.taken[i], payloads[i]);
    }
}

TEST(CheckedRecord, AFileIsReadOnlyAsARegularFileOfItsFolder) {
    zelk::testing::TempDir tmp;
    const fs::path dir = tmp.path();
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_file(fd.get(), "sound", 'M', "1766000000.000000001"));
    // The link's target holds a sound record of the right kind, so only the link itself can be the
    // reason for refusing "link".
    ASSERT_TRUE(zelk::write_file(dir / "elsewhere", line('M', "1")));
    fs::create_symlink("elsewhere", dir / "link");
    fs::create_directory(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a
    // reader that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // 5000 bytes exceed the limit of 4096 passed to read_file below.
    ASSERT_TRUE(zelk::write_file(dir / "long", std::string(5000, '0')));
    struct Case {
        const char* name;
        State state;
    };
    for (const Case c : {Case{"sound", State::kSound}, Case{"missing", State::kMissing},
                         Case{"link", State::kWrongKind}, Case{"folder", State::kWrongKind},
                         Case{"fifo", State::kWrongKind}, Case{"long", State::kDamaged}}) {
        SCOPED_TRACE(c.name);
        const auto r = read_file(fd.get(), c.name, 'M', 4096);
        EXPECT_EQ(r.state, c.state);
        if (c.state == State::kSound) {
            EXPECT_EQ(r.payload, "1766000000.000000001");
        }
    }
    EXPECT_FALSE(write_file(fd.get(), "two", 'M', "a\nb")) << "a record is one line";
    // Looks at the folder after both a successful and a refused write; neither may leave its
    // temporary behind.
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "nothing half-written is left";
    }
}

}  // namespace
}  // namespace zelk::standin::checked_record

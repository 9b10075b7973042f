/*
 * Checks the texts and writer calls a measure produces from points, durations, nested measures and
 * sleep. All but the last test run on a clock that is a plain member of the fixture: a test
 * records something, moves the clock by a known step, records again and compares the report, so
 * wording and line order are pinned as well. One test swaps the text writer for one that records
 * its calls, and the last uses the real clock with two threads.
 */
#include "runtime/time_measure.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelk::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimeMeasureTest : public ::testing::Test {
protected:
    Clock::time_point now_ = Clock::time_point{} + 1000h;
    // Captures the fixture and reads now_ anew at each call, so a change of now_ is seen by
    // measures made earlier; such a measure must not read the clock after the fixture is gone.
    SteadyNow clock_ = [this] { return now_; };

    std::shared_ptr<TimeMeasure> make(TimeMeasure::PointNames names = {}) {
        return TimeMeasure::create(std::move(names), clock_);
    }
};

// Covers the three results a name lookup can give: a text, an empty text for 3 and null for
// unknown ids. The last two print alike, as an id without a name.
const char* names(int id) {
    switch (id) {
    case 1:
        return "open";
    case 2:
        return "read";
    case 3:
        return "";
    default:
        return nullptr;
    }
}

TEST_F(TimeMeasureTest, EmptyMeasureAndSinglePoint) {
    auto measure = make();
    EXPECT_EQ(measure->to_string(), "(empty)\n");
    measure->add_point(7);
    EXPECT_EQ(measure->to_string(), "7.  - start time measure\n");
}

TEST_F(TimeMeasureTest, PointsDurationsAndTotal) {
    auto measure = make(names);
    const auto begin = now_;
    measure->add_point(1);
    now_ += 15ms + 999us;  // milliseconds are truncated
    measure->add_point(2);
    now_ += 5ms;
    // The 42ms are printed as given and do not move the clock: the next point counts its 3ms from
    // the moment this entry was added, and the total leaves them out.
    measure->add_duration(4, 42ms);
    now_ += 3ms;
    measure->add_point(3);
    measure->add_duration_since(5, begin);
    // The clock stands 23.999ms after begin here, so entry 5 prints 23ms, and this point, set at
    // 30ms, lies 6.001ms later and prints 6ms.
    measure->add_point_at(6, begin + 30ms);
    EXPECT_EQ(measure->to_string(),
              "1.  open - start time measure\n"
              "2.  read reached after 15ms from timepoint 1. open\n"
              "4.  with duration: 42ms\n"
              "3.  reached after 3ms from timepoint 4.\n"
              "5.  with duration: 23ms\n"
              "6.  reached after 6ms from timepoint 5.\n"
              "Total duration: 30ms\n");
}

// The id is an int but is printed as its 32-bit unsigned value: -2 becomes 4294967296 - 2 =
// 4294967294.
TEST_F(TimeMeasureTest, IdsPrintUnsigned) {
    auto measure = make();
    measure->add_point(-2);
    now_ += 1ms;
    measure->add_point(-3);
    EXPECT_EQ(measure->to_string(),
              "4294967294.  - start time measure\n"
              "4294967293.  reached after 1ms from timepoint 4294967294.\n"
              "Total duration: 1ms\n");
}

TEST_F(TimeMeasureTest, SubmodulesAreIndentedAndPrefixed) {
    auto measure = make(names);
    measure->add_point(1);
    now_ += 2ms;
    auto sub = measure->add_submodule(2);
    sub->add_point(1);  // sub-measures carry no names
    now_ += 4ms;
    auto inner = sub->add_submodule(9);
    now_ += 1ms;
    // The nested measure now has points at 2ms, 6ms and 7ms, hence steps of 4ms and 1ms and its
    // own total of 5ms. Its lines carry the prefix 2., but the ids they refer back to do not.
    sub->add_point(3);
    auto empty = measure->add_submodule(8);
    EXPECT_EQ(measure->to_string(),
              "1.  open - start time measure\n"
              "2.  read reached after 2ms from timepoint 1. open\n"
              "    2.1.  - start time measure for submodule\n"
              "    2.9.  reached after 4ms from timepoint 1.\n"
              "        (empty)\n"
              "    2.3.  reached after 1ms from timepoint 9.\n"
              "    2.Total duration: 5ms\n"
              "8.  reached after 5ms from timepoint 2. read\n"
              "    (empty)\n"
              "Total duration: 7ms\n");
    EXPECT_TRUE(inner && empty);
}

TEST_F(TimeMeasureTest, SleepIsReportedOnlyWhenAboveZero) {
    auto measure = make();
    measure->add_point(1);
    now_ += 10ms;
    measure->add_point(2);
    EXPECT_EQ(measure->to_string(), "1.  - start time measure\n2.  reached after 10ms from timepoint 1.\n"
                                    "Total duration: 10ms\n");

    measure->begin_sleep();
    now_ += 4ms;
    EXPECT_EQ(measure->sleep_total(), 4ms);  // a running sleep counts up to now
    measure->begin_sleep();                  // restarts without counting
    now_ += 3ms;
    // Counts 3ms, from the second begin_sleep. With the 2ms added below the report shows 5ms, and
    // the total stays at 10ms since no point was added meanwhile.
    measure->end_sleep();
    EXPECT_EQ(measure->sleep_total(), 3ms);
    measure->add_sleep(2ms);
    EXPECT_EQ(measure->to_string(), "1.  - start time measure\n2.  reached after 10ms from timepoint 1.\n"
                                    "Total duration: 10ms (sleep: 5ms)\n");
}

TEST_F(TimeMeasureTest, EndSleepWithoutBeginCountsFromTheFirstPoint) {
    auto empty = make();
    // Without a point there is no start to count from, so the sleep stays zero.
    empty->end_sleep();
    EXPECT_EQ(empty->sleep_total(), 0ns);

    auto measure = make();
    measure->add_point(1);
    now_ += 25ms;
    measure->end_sleep();
    EXPECT_EQ(measure->sleep_total(), 25ms);
    // One point: no total line, so the sleep is not shown either.
    EXPECT_EQ(measure->to_string(), "1.  - start time measure\n");
}

TEST_F(TimeMeasureTest, FinishIsRecordedButDoesNotChangeTheReport) {
    auto measure = make();
    measure->add_point(1);
    const std::string before = measure->to_string();
    EXPECT_FALSE(measure->is_finished());
    measure->finish();
    EXPECT_TRUE(measure->is_finished());
    EXPECT_EQ(measure->to_string(), before);
    std::ostringstream out;
    out << *measure;
    EXPECT_EQ(out.str(), before);
}

// A writer that records the calls, with contexts that are not the default writer's.
class RecordingWriter : public TimeMeasure::IWriter {
public:
    struct Context : TimeMeasure::IWriterNestingContext {
        explicit Context(int l) : l_(l) {}
        int level() const override { return l_; }
        std::unique_ptr<IWriterNestingContext> make_child(int) const override {
            return std::make_unique<Context>(l_ + 1);
        }
        int l_;
    };
    std::vector<std::string> calls;
    // Read when a report asks for its root context, so it must be set before write is called.
    bool without_context = false;

    void write_empty(TimeMeasure::IWriterNestingContext* c) override { calls.push_back("empty@" + level(c)); }
    void write_point(TimeMeasure::IWriterNestingContext* c, int id, const char* name, std::chrono::nanoseconds d,
                     bool has_d, int ref, const char* ref_name) override {
        calls.push_back("point@" + level(c) + " " + std::to_string(id) + " " + (name ? name : "-") + " " +
                        std::to_string(d.count()) + " " + (has_d ? "y" : "n") + " " + std::to_string(ref) + " " +
                        (ref_name ? ref_name : "-"));
    }
    void end_point(TimeMeasure::IWriterNestingContext* c, TimeMeasure::IWriterNestingContext* sub) override {
        calls.push_back("end@" + level(c) + (sub ? " sub@" + level(sub) : std::string()));
    }
    void write_total(TimeMeasure::IWriterNestingContext* c, std::chrono::nanoseconds total, bool has_total,
                     std::chrono::nanoseconds sleep, bool has_sleep) override {
        // The flag follows its number without a blank, unlike in write_point: 1000y is a total of
        // 1000ns that is present, 0n a value that is absent.
        calls.push_back("total@" + level(c) + " " + std::to_string(total.count()) + (has_total ? "y" : "n") + " " +
                        std::to_string(sleep.count()) + (has_sleep ? "y" : "n"));
    }
    std::unique_ptr<TimeMeasure::IWriterNestingContext> make_root_context() override {
        return without_context ? nullptr : std::make_unique<Context>(0);
    }

private:
    static std::string level(const TimeMeasure::IWriterNestingContext* c) {
        return c ? std::to_string(c->level()) : "none";
    }
};

TEST_F(TimeMeasureTest, WriterCallSequence) {
    auto measure = make(names);
    measure->add_point(1);
    now_ += 1us;
    // The inner measure holds one point, so its total arrives flagged as absent. Point 5 is ended
    // after that inner total, and its end_point call carries the inner context as well.
    measure->add_submodule(5)->add_point(6);
    measure->add_duration(2, 3us);
    for (bool without_context : {false, true}) {
        RecordingWriter writer;
        writer.without_context = without_context;
        measure->write(writer);
        const std::string root = without_context ? "none" : "0";
        const std::string sub = without_context ? "none" : "1";
        // With a null root the sub context is null too, so end_point records no second level.
        const std::string end_sub = without_context ? "end@none" : "end@0 sub@1";
        EXPECT_EQ(writer.calls, (std::vector<std::string>{
                                    "point@" + root + " 1 open 0 n 0 -",
                                    "end@" + root,
                                    "point@" + root + " 5 - 1000 y 1 open",
                                    "point@" + sub + " 6 - 0 n 0 -",
                                    "end@" + sub,
                                    "total@" + sub + " 0n 0n",
                                    end_sub,
                                    "point@" + root + " 2 read 3000 y -1 -",
                                    "end@" + root,
                                    "total@" + root + " 1000y 0n",
                                }));
    }
}

TEST_F(TimeMeasureTest, PointsMayBeAddedWhileAReportIsWritten) {
    auto measure = TimeMeasure::create();  // the real clock: several threads read it
    std::thread adder([&] {
        for (int i = 0; i < 2000; ++i) {
            measure->add_point(i);
        }
    });
    std::size_t reports = 0;
    for (int i = 0; i < 50; ++i) {
        // A measure without points still gives the line (empty), so this counts a report even if
        // the adder has not run yet.
        reports += measure->to_string().empty() ? 0 : 1;
    }
    // The join must come before the last report, so that the point with id 1999 is certain to be
    // in it.
    adder.join();
    EXPECT_EQ(reports, 50u);
    const std::string last = measure->to_string();
    EXPECT_NE(last.find("1999.  reached after"), std::string::npos);
}

}  // namespace
}  // namespace zelk::rt

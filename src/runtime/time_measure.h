#pragma once

#include "runtime/steady_source.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::rt {

// Numbered time points, durations, nested sub-measurements and sleep time of one operation, written as an
// indented report through a replaceable writer. Safe to add to from several threads, also while a report
// is written.
class TimeMeasure {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // Display name of a point id; null or empty for none.
    using PointNames = std::function<const char*(int id)>;

    class IWriterNestingContext {
    public:
        virtual ~IWriterNestingContext() = default;
        virtual int level() const = 0;
        virtual std::unique_ptr<IWriterNestingContext> make_child(int id) const = 0;
    };

    // Contexts may be null: a writer without nesting. Names may be null.
    class IWriter {
    public:
        virtual void write_empty(IWriterNestingContext* context) = 0;
        // A reference id of -1 marks a recorded duration; otherwise the duration is the distance from the
        // referenced point. Without a duration the point starts the measure.
        virtual void write_point(IWriterNestingContext* context, int id, const char* name,
                                 std::chrono::nanoseconds duration, bool has_duration, int reference_id,
                                 const char* reference_name) = 0;
        virtual void end_point(IWriterNestingContext* context, IWriterNestingContext* sub_context) = 0;
        virtual void write_total(IWriterNestingContext* context, std::chrono::nanoseconds total, bool has_total,
                                 std::chrono::nanoseconds sleep, bool has_sleep) = 0;
        virtual std::unique_ptr<IWriterNestingContext> make_root_context() = 0;
        virtual ~IWriter() = default;
    };

    class DefaultStreamWriterNestingCtx : public IWriterNestingContext {
    public:
        DefaultStreamWriterNestingCtx(int level, std::string prefix) : level_(level), prefix_(std::move(prefix)) {}
        int level() const override { return level_; }
        const std::string& prefix() const { return prefix_; }
        std::unique_ptr<IWriterNestingContext> make_child(int id) const override;

    private:
        int level_;
        std::string prefix_;
    };

    // Lines of text in milliseconds, four blanks per nesting level; the stream is not owned.
    class DefaultStreamWriter : public IWriter {
    public:
        explicit DefaultStreamWriter(std::ostream& out) : out_(out) {}
        void write_empty(IWriterNestingContext* context) override;
        void write_point(IWriterNestingContext* context, int id, const char* name, std::chrono::nanoseconds duration,
                         bool has_duration, int reference_id, const char* reference_name) override;
        void end_point(IWriterNestingContext* context, IWriterNestingContext* sub_context) override;
        void write_total(IWriterNestingContext* context, std::chrono::nanoseconds total, bool has_total,
                         std::chrono::nanoseconds sleep, bool has_sleep) override;
        std::unique_ptr<IWriterNestingContext> make_root_context() override;

    private:
        std::ostream& out_;
    };

    // A top-level measure; sub-measures read the same clock and carry no names.
    static std::shared_ptr<TimeMeasure> create(PointNames point_names = {}, SteadyNow now = real_steady_now());

    void add_point(int id);
    void add_point_at(int id, TimePoint time);
    void add_duration(int id, std::chrono::nanoseconds duration);
    void add_duration_since(int id, TimePoint start);
    std::shared_ptr<TimeMeasure> add_submodule(int id);

    // A sleep already running restarts without being counted.
    void begin_sleep();
    // Without a running sleep, counts the time since the first point as sleep.
    void end_sleep();
    void add_sleep(std::chrono::nanoseconds duration);
    std::chrono::nanoseconds sleep_total() const;

    void finish();
    bool is_finished() const;

    void write(IWriter& writer) const;
    std::string to_string() const;

    TimeMeasure(PointNames point_names, SteadyNow now);

private:
    struct MeasurePoint {
        int id;
        TimePoint time;
        std::optional<std::chrono::nanoseconds> duration;
        std::shared_ptr<TimeMeasure> submodule;
    };

    void report(IWriter& writer, IWriterNestingContext* context) const;
    std::chrono::nanoseconds sleep_total_locked() const;
    const char* name_of(int id) const;

    mutable std::mutex mutex_;
    std::vector<MeasurePoint> points_;
    PointNames point_names_;
    std::optional<TimePoint> sleep_start_;
    std::chrono::nanoseconds sleep_total_{0};
    bool finished_ = false;
    SteadyNow now_;
};

std::ostream& operator<<(std::ostream& out, const TimeMeasure& measure);

}  // namespace zelk::rt

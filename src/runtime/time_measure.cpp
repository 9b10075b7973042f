/*
 * Collects timed points and renders them as an indented report. Points, submodules and sleep time
 * gather under one mutex per measure; report copies them, walks the copy and hands each point to a
 * writer, descending into submodules with a child context. A point without its own duration is
 * reported relative to the one before it, so the order of the add calls shapes the output. The
 * default writer takes its indentation and dotted number prefix from the context it is given.
 */
#include "runtime/time_measure.h"

#include <ostream>
#include <sstream>

namespace zelk::rt {
namespace {

using std::chrono::nanoseconds;

// Cuts off the fraction, so 1.9 ms prints as 1 and anything shorter than a millisecond as 0.
long long to_ms(nanoseconds d) { return static_cast<long long>(d.count() / 1'000'000); }

void indent(std::ostream& out, const TimeMeasure::IWriterNestingContext* context) {
    const int level = context ? context->level() : 0;
    for (int i = 0; i < level; ++i) {
        out << "    ";
    }
}

std::string prefix_of(const TimeMeasure::IWriterNestingContext* context) {
    // The cast gives null both for a null context and for another writer's context type; either
    // way the numbers are printed without a prefix.
    const auto* own = dynamic_cast<const TimeMeasure::DefaultStreamWriterNestingCtx*>(context);
    return own ? own->prefix() : std::string();
}

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

// From the root, make_child(3) gives level 1 and prefix "3.", so point 1 inside prints as "3.1."
// and its own children start with "3.1.".
std::unique_ptr<TimeMeasure::IWriterNestingContext> TimeMeasure::DefaultStreamWriterNestingCtx::make_child(
    int id) const {
    return std::make_unique<DefaultStreamWriterNestingCtx>(level_ + 1,
                                                           prefix_ + std::to_string(static_cast<unsigned>(id)) + ".");
}

void TimeMeasure::DefaultStreamWriter::write_empty(IWriterNestingContext* context) {
    indent(out_, context);
    out_ << "(empty)" << std::endl;
}

void TimeMeasure::DefaultStreamWriter::write_point(IWriterNestingContext* context, int id, const char* name,
                                                   nanoseconds duration, bool has_duration, int reference_id,
                                                   const char* reference_name) {
    indent(out_, context);
    out_ << prefix_of(context) << static_cast<unsigned>(id) << ". ";
    if (has_text(name)) {
        out_ << " " << name;
    }
    // The value -1 tells a duration that was handed in from one computed against an earlier point.
    // With no duration at all, the point is the first of its measure and the nesting level picks
    // the wording.
    if (has_duration && reference_id == -1) {
        out_ << " with duration: " << to_ms(duration) << "ms";
    } else if (has_duration) {
        out_ << " reached after " << to_ms(duration) << "ms from timepoint " << static_cast<unsigned>(reference_id)
             << ".";
        if (has_text(reference_name)) {
            out_ << " " << reference_name;
        }
    } else if (context != nullptr && context->level() != 0) {
        out_ << " - start time measure for submodule";
    } else {
        out_ << " - start time measure";
    }
    out_ << std::endl;
}

// Nothing to close in plain text. report still calls this after every point, once any submodule
// has been written, so a writer with nested elements can end them here.
void TimeMeasure::DefaultStreamWriter::end_point(IWriterNestingContext*, IWriterNestingContext*) {}

void TimeMeasure::DefaultStreamWriter::write_total(IWriterNestingContext* context, nanoseconds total, bool has_total,
                                                   nanoseconds sleep, bool has_sleep) {
    // Without a total the sleep time is not printed either.
    if (!has_total) {
        return;
    }
    indent(out_, context);
    out_ << prefix_of(context) << "Total duration: " << to_ms(total) << "ms";
    if (has_sleep) {
        out_ << " (sleep: " << to_ms(sleep) << "ms)";
    }
    out_ << std::endl;
}

std::unique_ptr<TimeMeasure::IWriterNestingContext> TimeMeasure::DefaultStreamWriter::make_root_context() {
    return std::make_unique<DefaultStreamWriterNestingCtx>(0, std::string());
}

TimeMeasure::TimeMeasure(PointNames point_names, SteadyNow now)
    : point_names_(std::move(point_names)), now_(std::move(now)) {}

std::shared_ptr<TimeMeasure> TimeMeasure::create(PointNames point_names, SteadyNow now) {
    return std::make_shared<TimeMeasure>(std::move(point_names), std::move(now));
}

void TimeMeasure::add_point(int id) { add_point_at(id, now_()); }

void TimeMeasure::add_point_at(int id, TimePoint time) {
    std::lock_guard lock(mutex_);
    points_.push_back({id, time, std::nullopt, nullptr});
}

void TimeMeasure::add_duration(int id, nanoseconds duration) {
    // The clock is read before the lock is taken, so time spent waiting for the mutex does not
    // shift the recorded moment.
    const TimePoint now = now_();
    std::lock_guard lock(mutex_);
    points_.push_back({id, now, duration, nullptr});
}

// The clock is read twice: once for the duration and again in add_duration for the point's own
// time.
void TimeMeasure::add_duration_since(int id, TimePoint start) { add_duration(id, now_() - start); }

std::shared_ptr<TimeMeasure> TimeMeasure::add_submodule(int id) {
    // The child shares the clock but gets no name source, so its points are reported by number
    // alone. The parent's point and the caller share ownership, and the caller can go on adding
    // points to the child.
    auto sub = create({}, now_);
    const TimePoint now = now_();
    std::lock_guard lock(mutex_);
    points_.push_back({id, now, std::nullopt, sub});
    return sub;
}

void TimeMeasure::begin_sleep() {
    const TimePoint now = now_();
    std::lock_guard lock(mutex_);
    sleep_start_ = now;
}

void TimeMeasure::end_sleep() {
    const TimePoint now = now_();
    std::lock_guard lock(mutex_);
    if (sleep_start_) {
        sleep_total_ += now - *sleep_start_;
        // Clearing the start keeps a second end_sleep from adding the same stretch again through
        // this branch.
        sleep_start_.reset();
    } else if (!points_.empty()) {
        // With no sleep open, the time since the first point counts as slept; with no points
        // either, the call changes nothing.
        sleep_total_ += now - points_.front().time;
    }
}

void TimeMeasure::add_sleep(nanoseconds duration) {
    std::lock_guard lock(mutex_);
    sleep_total_ += duration;
}

nanoseconds TimeMeasure::sleep_total() const {
    std::lock_guard lock(mutex_);
    return sleep_total_locked();
}

// The caller must hold mutex_. A sleep still open is counted up to now without being closed: 20 ms
// stored plus one begun 5 ms ago gives 25 ms, and end_sleep later adds its full length.
nanoseconds TimeMeasure::sleep_total_locked() const {
    return sleep_start_ ? sleep_total_ + (now_() - *sleep_start_) : sleep_total_;
}

void TimeMeasure::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
}

bool TimeMeasure::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

const char* TimeMeasure::name_of(int id) const { return point_names_ ? point_names_(id) : nullptr; }

void TimeMeasure::write(IWriter& writer) const {
    const auto context = writer.make_root_context();
    report(writer, context.get());
}

void TimeMeasure::report(IWriter& writer, IWriterNestingContext* context) const {
    std::vector<MeasurePoint> points;
    nanoseconds sleep{0};
    {
        // Points and sleep are copied under one lock so that they match. The writer then runs
        // unlocked and cannot hold up threads that add points, and a submodule takes its own mutex
        // without this one being held.
        std::lock_guard lock(mutex_);
        points = points_;
        sleep = sleep_total_locked();
    }
    // An empty measure writes just this line, with no end_point and no total.
    if (points.empty()) {
        writer.write_empty(context);
        return;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        const MeasurePoint& point = points[i];
        const char* name = name_of(point.id);
        if (point.duration) {
            writer.write_point(context, point.id, name, *point.duration, true, -1, nullptr);
        } else if (i == 0) {
            writer.write_point(context, point.id, name, nanoseconds{0}, false, 0, nullptr);
        } else {
            const MeasurePoint& previous = points[i - 1];
            // Uses the time the previous point was added, even if that one carried a duration.
            // With points at 0, 100 ms (duration 30 ms) and 150 ms, the last reads as reached
            // after 50 ms.
            writer.write_point(context, point.id, name, point.time - previous.time, true, previous.id,
                               name_of(previous.id));
        }
        if (point.submodule) {
            // A writer that works without contexts gets null at every level.
            const auto sub_context = context ? context->make_child(point.id) : nullptr;
            point.submodule->report(writer, sub_context.get());
            writer.end_point(context, sub_context.get());
        } else {
            writer.end_point(context, nullptr);
        }
    }
    const bool has_total = points.size() >= 2;
    // The span from first to last point, not a sum of the durations: the three points above give
    // 150 ms. A single point has no span, so no total is reported.
    const nanoseconds total = has_total ? points.back().time - points.front().time : nanoseconds{0};
    const bool has_sleep = sleep > nanoseconds{0};
    writer.write_total(context, total, has_total, has_sleep ? sleep : nanoseconds{0}, has_sleep);
}

std::string TimeMeasure::to_string() const {
    std::ostringstream out;
    DefaultStreamWriter writer(out);
    write(writer);
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const TimeMeasure& measure) {
    TimeMeasure::DefaultStreamWriter writer(out);
    measure.write(writer);
    return out;
}

}  // namespace zelk::rt

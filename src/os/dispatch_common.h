#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelk::os {

// A unit of work handed to a queue.
using Block = std::function<void()>;

// The kernel keeps at most 15 bytes of a thread name; longer names are cut there,
// never inside a UTF-8 sequence.
std::string thread_name_for(std::string_view name);

// Names the calling thread (cut as above).
void set_current_thread_name(std::string_view name);

// Runs a block so that nothing it throws leaves the worker thread: the failure is logged
// with the queue's name and the worker goes on with the next block.
void run_block_guarded(const std::string& queue_name, const Block& block) noexcept;

}  // namespace zelk::os

/*
 * Tests the frame format and its reader over connected socket pairs, then the Unix socket helpers
 * on real paths, and last the lookup of a process's executable. The frame tests send either whole
 * frames or hand-damaged bytes on one end and check the status read from the other. The timing
 * tests separate the unlimited wait for a frame to begin from the limited time to finish it.
 * Socket and process tests use short temporary folders and a forked child.
 */
#include "os/ipc_frame.h"
#include "os/process_facts.h"
#include "os/unix_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zelk::os {
namespace {

namespace fs = std::filesystem;

// Two connected stream ends in one process: what is written to a can be read from b, and both
// close with the struct.
struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    UniqueFd a, b;
};

// A short private folder: socket paths must stay under 108 bytes.
struct ShortDir {
    ShortDir() {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array, not a literal.
        char tmpl[] = "/tmp/zosXXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~ShortDir() { fs::remove_all(path); }
    fs::path path;
};

TEST(IpcFrame, RoundTripsEveryKindWithNilEmptyAndDataBodies) {
    // The last body is given with its length, because it begins with a zero byte that would
    // otherwise end the string at once.
    const Frame frames[] = {
        {FrameKind::Request, 1, std::string("hello")},
        {FrameKind::Reply, 1, std::nullopt},
        {FrameKind::Push, 0xfedcba9876543210ULL, std::string()},
        {FrameKind::PushReply, 7, std::string("\0x\xff", 3)},
    };
    SocketPair pair;
    // The same pair serves all the frames, so a read that took too few or too many bytes would
    // break the frame after it.
    for (const auto& frame : frames) {
        ASSERT_TRUE(write_frame(pair.a.get(), frame));
        const auto read = read_frame(pair.b.get());
        ASSERT_EQ(read.status, FrameReadStatus::Ok);
        EXPECT_EQ(read.frame, frame);
    }
}

TEST(IpcFrame, HeaderLayoutIsBigEndianLengthKindFlagsId) {
    const std::string bytes = encode_frame({FrameKind::Push, 0x0102, std::string("ab")});
    ASSERT_EQ(bytes.size(), kFrameHeaderSize + 2);
    // Lengths are spelled out because these expected strings contain zero bytes.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\2", 4));
    EXPECT_EQ(bytes[4], 3);
    EXPECT_EQ(bytes[5], 0);
    EXPECT_EQ(bytes.substr(6, 8), std::string("\0\0\0\0\0\0\1\2", 8));
    // Index 5 is the flags byte; a frame without a body must set bit 0.
    EXPECT_EQ(encode_frame({FrameKind::Reply, 1, std::nullopt})[5], 1);
}

TEST(IpcFrame, RejectsBadHeadersOversizedBodiesAndTornFrames) {
    struct Case {
        const char* name;
        std::string bytes;
        FrameReadStatus expected;
    };
    // 54 bytes in all: 14 of header and 40 of body, which is under the cap of 64 used below. Each
    // damaged copy changes a single header byte, so only that byte can cause the refusal.
    const std::string ok = encode_frame({FrameKind::Request, 5, std::string(40, 'x')});
    std::string bad_kind = ok;
    bad_kind[4] = 9;
    std::string bad_flags = ok;
    bad_flags[5] = 2;
    std::string nil_with_length = ok;
    // Marks the body as nil while the header still announces 40 bytes.
    nil_with_length[5] = 1;
    const Case cases[] = {
        {"unknown kind", bad_kind, FrameReadStatus::Malformed},
        {"unknown flag", bad_flags, FrameReadStatus::Malformed},
        {"nil with a length", nil_with_length, FrameReadStatus::Malformed},
        {"over the cap", encode_frame({FrameKind::Request, 5, std::string(65, 'x')}), FrameReadStatus::TooLarge},
        {"torn header", ok.substr(0, 9), FrameReadStatus::Closed},
        {"torn body", ok.substr(0, 30), FrameReadStatus::Closed},
        {"nothing", "", FrameReadStatus::Closed},
    };
    // The torn cases stop at byte 9, inside the header, and at byte 30, after 16 of the 40 body
    // bytes.
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_TRUE(c.bytes.empty() || write_all(pair.a.get(), c.bytes.data(), c.bytes.size()));
        // Closing the writer ends the stream behind the bytes already sent. Without it the torn
        // cases would wait forever, as no time-out is passed.
        pair.a.reset();
        EXPECT_EQ(read_frame(pair.b.get(), 64).status, c.expected) << c.name;
    }
}

TEST(IpcFrame, AFrameThatHasBegunMustCompleteWithinTheTimeOut) {
    using namespace std::chrono_literals;
    // 114 bytes in all; the longest partial case sends 74 of them and leaves 40 body bytes
    // missing.
    const std::string whole = encode_frame({FrameKind::Request, 3, std::string(100, 'x')});
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"part of the header", whole.substr(0, 5)},
        {"the header alone", whole.substr(0, kFrameHeaderSize)},
        {"part of the body", whole.substr(0, kFrameHeaderSize + 60)},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_TRUE(write_all(pair.a.get(), c.sent.data(), c.sent.size()));
        // The writer stays connected: only the time-out ends the read.
        EXPECT_EQ(read_frame(pair.b.get(), 1024, 50ms).status, FrameReadStatus::TimedOut) << c.name;
    }
}

TEST(IpcFrame, WaitingForAFrameToBeginHasNoLimit) {
    using namespace std::chrono_literals;
    const std::string whole = encode_frame({FrameKind::Request, 4, std::string("late")});
    SocketPair pair;
    std::thread writer([&] {
        // 300 ms of silence against a frame time-out of 100 ms: a clock started at the call rather
        // than at the first byte would end this read as TimedOut.
        std::this_thread::sleep_for(3 * 100ms);
        EXPECT_TRUE(write_all(pair.a.get(), whole.data(), whole.size()));
    });
    const auto read = read_frame(pair.b.get(), 1024, 100ms);
    writer.join();
    ASSERT_EQ(read.status, FrameReadStatus::Ok);
    EXPECT_EQ(read.frame.body, "late");
}

TEST(IpcFrame, ABodyIsAssembledFromThePiecesThatArrive) {
    using namespace std::chrono_literals;
    // 204803 bytes, a little more than three read pieces of 64 KiB, so the body cannot be read in
    // a single piece.
    const std::string body(200 * 1024 + 3, 'y');
    const std::string whole = encode_frame({FrameKind::Request, 5, body});
    SocketPair pair;
    // Writes from its own thread, so the reader can drain the socket while the frame is still
    // being sent.
    std::thread writer([&] {
        // 204817 bytes with the header make 30 writes, the last of 1817 bytes. Each is smaller
        // than a read piece, so the reader has to cope with partly filled ones.
        for (std::size_t at = 0; at < whole.size(); at += 7000) {
            EXPECT_TRUE(write_all(pair.a.get(), whole.data() + at, std::min<std::size_t>(7000, whole.size() - at)));
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto read = read_frame(pair.b.get(), 1024 * 1024, 30s);
    writer.join();
    ASSERT_EQ(read.status, FrameReadStatus::Ok);
    EXPECT_EQ(read.frame.id, 5u);
    EXPECT_EQ(read.frame.body, body);
}

TEST(UnixSocket, ListensConnectsAndReportsThePeer) {
    ShortDir dir;
    const fs::path path = dir.path / "s";
    std::string error;
    UniqueFd listener = listen_unix(path, 0666, &error);
    ASSERT_TRUE(listener) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Compared exactly, so a umask such as 022 must not have removed the write bits.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    UniqueFd client = connect_unix(path, &error);
    ASSERT_TRUE(client) << error;
    // Accepting after the connect works on one thread because the finished connection waits in the
    // listener's queue.
    UniqueFd server = accept_unix(listener.get());
    ASSERT_TRUE(server);
    const auto peer = peer_credentials(server.get());
    ASSERT_TRUE(peer);
    // Both ends belong to this process, so the peer's id is our own.
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());
}

TEST(UnixSocket, ReplacesAStaleSocketButNothingElse) {
    ShortDir dir;
    const fs::path path = dir.path / "s";
    std::string error;
    { UniqueFd stale = listen_unix(path, 0600, &error); }
    // Closing the listener leaves the socket's name in the folder; this confirms that the next
    // call really has something to replace.
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(listen_unix(path, 0600, &error)) << error;

    const fs::path file = dir.path / "f";
    std::ofstream(file) << "keep";
    EXPECT_FALSE(listen_unix(file, 0600, &error));
    EXPECT_NE(error.find("other than a socket"), std::string::npos);
    // The refusal must also leave the file in place.
    EXPECT_TRUE(fs::is_regular_file(file));
    fs::create_directory(dir.path / "d");
    EXPECT_FALSE(listen_unix(dir.path / "d", 0600, &error));

    // 120 characters in the name alone exceed the 108 bytes of a Unix socket address.
    EXPECT_FALSE(listen_unix(dir.path / std::string(120, 'x'), 0600, &error));
    EXPECT_FALSE(connect_unix(dir.path / "missing", &error));
}

TEST(UnixSocket, AFailedConnectTellsWhyByItsErrno) {
    ShortDir dir;
    const fs::path stale = dir.path / "stale";
    std::string error;
    { UniqueFd gone = listen_unix(stale, 0600, &error); }
    std::ofstream(dir.path / "file") << "not a socket";
    struct Case {
        const char* name;
        fs::path path;
        // 0 for the path that is too long, where the refusal carries no errno.
        int error_number;
    };
    const Case cases[] = {
        {"no socket", dir.path / "missing", ENOENT},
        {"a socket nobody listens on", stale, ECONNREFUSED},
        {"a file that is no socket", dir.path / "file", ECONNREFUSED},
        {"a path longer than an address holds", dir.path / std::string(120, 'x'), 0},
    };
    for (const auto& c : cases) {
        // Starts at -1, so that an expected 0 proves the call set the value.
        int error_number = -1;
        error.clear();
        EXPECT_FALSE(connect_unix(c.path, &error, &error_number)) << c.name;
        EXPECT_EQ(error_number, c.error_number) << c.name << ": " << error;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(ProcessFacts, ExecutableOfALiveProcessNothingOnceItIsGoneEvenThroughAHandleOpenedBefore) {
    const auto mine = open_process(::getpid());
    ASSERT_TRUE(mine);
    std::string error;
    const auto exe = open_process_executable(*mine, &error);
    ASSERT_TRUE(exe) << error;
    EXPECT_TRUE(S_ISREG(exe->status.st_mode));
    EXPECT_EQ(exe->path, fs::read_symlink("/proc/self/exe"));

    // Keeps the child alive until the parent has opened a handle to it: the child blocks on the
    // read end, and closing the write end lets it go.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        // The child has dropped its own write end, so this read returns at end of stream once the
        // parent closes the other copy.
        char byte = 0;
        (void)!::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    const auto handle = open_process(child);
    ASSERT_TRUE(handle);
    ::close(go[1]);
    // The child must be reaped, not just ended: until waitpid collects it, its pid still exists as
    // a zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
    // The handle names the process that ended, not whatever gets its pid next.
    EXPECT_FALSE(open_process_executable(*handle, &error));
    // The message names the child's own /proc entry, so a failure can be traced to the process.
    EXPECT_NE(error.find("/proc/" + std::to_string(child) + "/exe"), std::string::npos) << error;
    EXPECT_FALSE(open_process(child));
    // No process has id 0 here, so it must be refused like the child that is gone.
    EXPECT_FALSE(open_process(0));
}

}  // namespace
}  // namespace zelk::os

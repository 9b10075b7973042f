#include "engine/standin/testing/standin_fixture.h"

#include "core/testing/append_only_folder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace zelk::standin::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The stream is a temporary that ends with the statement, so the file is written out and closed
// when this returns. Binary mode keeps the bytes exactly as given, which the hashes depend on.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with real content fails
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The members of a detection that the daemon reads, with their JSON types.
void expect_malware_item(const json& item, const std::string& path) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's own
    // checks still run.
    ASSERT_TRUE(item.is_object());
    EXPECT_EQ(item["path"], path);
    EXPECT_EQ(item["object"], path);
    EXPECT_TRUE(item["quarid"].is_string());
    EXPECT_TRUE(item["threatname"].is_string());
    // After parsing, this holds for whole numbers from 0 up; a negative number, a fraction or a
    // number sent as text fails.
    for (const char* k : {"threattype", "state", "maltype", "evTimestamp"}) EXPECT_TRUE(item[k].is_number_unsigned()) << k;
    EXPECT_TRUE(item["takenaction"].is_array());
    const auto& extra = item["extraData"];
    EXPECT_TRUE(extra["flags"].is_number_unsigned());
    for (const char* k : {"userSid", "userName", "userType"}) EXPECT_TRUE(extra["userInfo"][k].is_string()) << k;
    ASSERT_TRUE(extra["objectInfo"]["chain"].is_array());
    // Must hold before back() is used below, which is undefined on an empty array.
    ASSERT_FALSE(extra["objectInfo"]["chain"].empty());
    EXPECT_TRUE(extra["objectInfo"]["chain"].back()["name"].is_string());
    // A SHA-256 is 32 bytes, written as two hex digits each: 64 characters.
    EXPECT_EQ(extra["objectInfo"]["chain"].back()["sha256"].get<std::string>().size(), 64u);
}

// SHA-256 of the data as lower-case hex, the form in which the engine reports hashes.
std::string sha_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = {};
    // Each step writes two digits and a NUL, and the next step overwrites that NUL: byte 0x0a at
    // index 1 puts "0a" at offsets 2 and 3. The last NUL ends the string.
    for (unsigned i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return hex;
}

// Lists the whole quarantine: a requestedCount of 0 sets no limit. Without a reply it returns a
// null value, which differs from the empty array of an empty quarantine, so the two cannot be
// confused in a comparison.
json quarantine_items(Engine& e) {
    auto reply = e.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}});
    if (!reply) return json();
    // The batch held a single call, so its result is element 0 of the category's list.
    return (*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"]["items"];
}

// Input of a Restore call for one item. `keep` decides whether the item stays in quarantine after
// a successful restore, `overwrite` whether a file at the original path may be replaced.
json restore_input(const std::string& id, bool keep, bool overwrite) {
    return {{"itemIds", {id}},
            {"restoreContext",
             {{"excludeFromScanning", {1, 2, 3}},
              {"keepItemInQuarantine", keep},
              {"overwriteTarget", overwrite},
              {"restoreTarget", 0}}}};
}

TEST(StandinEngine, EntryPointsAndRegistration) {
    Engine e(json::object(), false);
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    EPSDK_Instance* inst = e.instance();
    EXPECT_EQ(inst->Reserved(inst), EPSDK_E_NOT_SUPPORTED);
    const std::string batch = batch_text("FileScan.OnAccess", "SetEnabled", {{"status", false}});
    // The batch itself is valid; it is refused because nobody is registered to receive the reply.
    EXPECT_EQ(inst->Run(inst, batch.c_str(), "A"), EPSDK_E_NOT_REGISTERED);
    // The refused call leaves the instance unregistered, which is why the next Register can
    // succeed.
    EXPECT_EQ(inst->Register(inst, nullptr, nullptr), EPSDK_E_INVALID_ARGUMENT);
    EXPECT_EQ(inst->Register(inst, e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    EXPECT_EQ(inst->Register(inst, e.recorder().notifications(), &e.recorder()), EPSDK_E_ALREADY_REGISTERED);
    // A missing batch is an argument error, kept apart from a text that is present but malformed.
    EXPECT_EQ(inst->Run(inst, nullptr, "A"), EPSDK_E_INVALID_ARGUMENT);
    // Each text breaks one rule: not JSON, not an object, no category, a category without calls, a
    // wrong type, a call without "@name".
    for (const char* bad : {"not json", "[]", R"({"data":{},"type":"epsdk"})", R"({"data":{"FileScan.OnAccess":[]},"type":"epsdk"})",
                            R"({"data":{"FileScan.OnAccess":[{"@name":"SetEnabled","input":{}}]},"type":"other"})",
                            R"({"data":{"FileScan.OnAccess":[{"input":{}}]},"type":"epsdk"})"}) {
        EXPECT_EQ(inst->Run(inst, bad, "B"), EPSDK_E_BAD_BATCH) << bad;
    }
    // The fifth text names SetEnabled, and so does the batch sent before registration. Neither was
    // accepted, so neither is counted.
    EXPECT_EQ(e.sym<standin_call_count_fn>("standin_call_count")("SetEnabled"), 0);
    EXPECT_EQ(inst->Unregister(inst, nullptr), EPSDK_OK);
    EXPECT_EQ(inst->Unregister(inst, nullptr), EPSDK_E_NOT_REGISTERED);
}

TEST(StandinEngine, RefusesAnUnusableConfigurationFile) {
    // One wrong type for the watch list, then the limits that are no positive whole number: zero,
    // a negative, a text and a fraction.
    for (const json& config : {json{{"watch", "not-a-list"}}, json{{"catch_up_limit", 0}},
                               json{{"catch_up_limit", -5}}, json{{"catch_up_limit", "100"}},
                               json{{"catch_up_limit", 1.5}}}) {
        SCOPED_TRACE(config.dump());
        // The fixture is told not to get an instance, because the configuration is judged in that
        // very call.
        Engine e(config, false);
        EPSDK_Instance* inst = nullptr;
        EXPECT_EQ(e.sym<EPSDK_GetInstanceFn>(EPSDK_GET_INSTANCE_SYMBOL)(&inst, 0), EPSDK_E_FAILED);
        // The failed call must not hand out an instance.
        EXPECT_EQ(inst, nullptr);
    }
    // A bound that is a positive whole number is taken.
    Engine e(json{{"catch_up_limit", 3}}, false);
    EXPECT_EQ(e.get_instance(), EPSDK_OK);
}

TEST(StandinEngine, RepliesOnItsOwnThreadAfterRunReturned) {
    Engine e;
    std::mutex run_mu;
    bool run_returned = false;
    std::atomic<int> verdict{0};  // 1 ok, 2 same thread, 3 before Run returned
    const auto test_thread = std::this_thread::get_id();
    EPSDK_Notifications notes{};
    struct Ctx {
        std::mutex* mu;
        bool* returned;
        std::atomic<int>* verdict;
        std::thread::id test_thread;
    } ctx{&run_mu, &run_returned, &verdict, test_thread};
    notes.OnRan = [](void* c, const char*, int, const char*) {
        auto* x = static_cast<Ctx*>(c);
        // The thread is compared before the mutex is touched: a callback on the test thread would
        // come while that thread holds the mutex, and locking it a second time is undefined.
        if (std::this_thread::get_id() == x->test_thread) {
            *x->verdict = 2;
            return;
        }
        std::lock_guard lk(*x->mu);
        *x->verdict = *x->returned ? 1 : 3;
    };
    notes.OnProductEvent = [](void*, const char*, const char*) {};
    EPSDK_Instance* inst = e.instance();
    // The fixture has registered its own recorder, and a second registration would be refused, so
    // this one has to go first.
    ASSERT_EQ(inst->Unregister(inst, nullptr), EPSDK_OK);
    ASSERT_EQ(inst->Register(inst, &notes, &ctx), EPSDK_OK);
    const std::string batch = batch_text("Product.Configuration.General", "SetConsoleSettings",
                                         {{"console", {{"showAlerts", true}, {"showNotifications", true}, {"showTrayIcon", true}}}});
    {
        std::lock_guard lk(run_mu);
        ASSERT_EQ(inst->Run(inst, batch.c_str(), "C1"), EPSDK_OK);
        run_returned = true;
    }
    zelk::testing::eventually([&] { return verdict != 0; });
    EXPECT_EQ(verdict.load(), 1);
    // The notifications and their context are locals that end before the Engine does, so the
    // engine must let go of them here.
    ASSERT_EQ(inst->Unregister(inst, nullptr), EPSDK_OK);
}

TEST(StandinEngine, EveryMethodValidatesItsInput) {
    Engine e;
    // One call and the error it must answer. The cases run in order on one engine and build on
    // each other: selecting the profile "zelk" works because an earlier case added it. A refused
    // case must leave the state as it was, which the checks after the loop rely on.
    struct Case {
        std::string category, method;
        json input;
        int error;
    } cases[] = {
        {"FileScan.OnAccess", "SetEnabled", {{"status", false}}, EPSDK_OK},
        {"FileScan.OnAccess", "SetEnabled", {{"status", "yes"}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "SetEnabled", json::array(), EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "AddProfile", {{"profile", sample_profile(7, 7, false)}}, EPSDK_OK},
        {"FileScan.OnAccess", "AddProfile", {{"profile", [] { auto p = sample_profile(7, 7, false); p.erase("scanPUA"); return p; }()}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "AddProfile", {{"profile", [] { auto p = sample_profile(7, 7, false); p["maxArchiveScanDepth"] = 300; return p; }()}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "AddProfile", {{"profile", [] { auto p = sample_profile(7, 7, false); p["maxFileSize"] = -1; return p; }()}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "AddProfile", {{"profile", [] { auto p = sample_profile(7, 7, false); p["disableActionsFor"] = {{"infected", "local"}}; return p; }()}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "zelk"}}, EPSDK_OK},
        {"FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "other"}}, EPSDK_E_NOT_FOUND},
        {"FileScan.OnAccess", "SetExclusions", {{"exclusions", json::array()}}, EPSDK_OK},
        {"FileScan.OnAccess", "SetExclusions", {{"exclusions", {{{"type", "folder"}, {"value", "/a"}}, {{"type", "extension"}, {"value", "tmp"}}}}}, EPSDK_OK},
        {"FileScan.OnAccess", "SetExclusions", {{"exclusions", {{{"type", "network"}, {"value", "/a"}}}}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.OnAccess", "SetExclusions", {{"exclusions", {{{"type", "file"}}}}}, EPSDK_E_INVALID_ARGUMENT},
        {"Product.Configuration.General", "SetConsoleSettings", {{"console", {{"showAlerts", false}, {"showNotifications", false}, {"showTrayIcon", false}}}}, EPSDK_OK},
        {"Product.Configuration.General", "SetConsoleSettings", {{"console", {{"showAlerts", false}}}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}}, EPSDK_OK},
        {"FileScan.Quarantine", "Enum", {{"startIndex", -1}, {"requestedCount", 0}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.Quarantine", "Restore", restore_input("nope", false, true), EPSDK_E_NOT_FOUND},
        {"FileScan.Quarantine", "Restore", {{"itemIds", json::array()}}, EPSDK_E_INVALID_ARGUMENT},
        {"FileScan.Quarantine", "Restore", [] { auto r = restore_input("x", false, true); r["restoreContext"]["restoreTarget"] = 2; return r; }(), EPSDK_E_NOT_SUPPORTED},
        {"FileScan.Quarantine", "Delete", json::object(), EPSDK_E_UNKNOWN_METHOD},
        {"FileScan.Unknown", "Enum", json::object(), EPSDK_E_UNKNOWN_METHOD},
    };
    for (const auto& c : cases) {
        // call_error returns the error of the single call inside the reply, so a refused input
        // shows up here even though the batch as such was accepted.
        EXPECT_EQ(e.call_error(c.category, c.method, c.input), c.error) << c.method << " " << c.input.dump();
    }
    const json state = e.state();
    EXPECT_EQ(state["currentProfile"], "zelk");
    // Four broken variants were sent after the valid profile, and none of them replaced it or
    // changed a part of it.
    EXPECT_EQ(state["profiles"]["zelk"], sample_profile(7, 7, false));
    // The accepted list of two took the place of the empty one before it, and the two refused
    // lists after it changed nothing.
    EXPECT_EQ(state["exclusions"].size(), 2u);
    EXPECT_EQ(state["console"]["showTrayIcon"], false);
    EXPECT_EQ(state["onAccessEnabled"], false);
}

TEST(StandinEngine, ReplyCarriesTheShapeAndResultOfEachCall) {
    Engine e;
    // Starts at a value that neither call is expected to give, so a result that was not filled in
    // cannot pass for success.
    int result = -1;
    auto reply = e.call("FileScan.OnAccess", "SetCurrentProfile", {{"currentProfileName", "missing"}}, &result);
    ASSERT_TRUE(reply);
    // With one call in the batch, the result code handed to OnRan is that call's error, the same
    // number as in the reply's text.
    EXPECT_EQ(result, EPSDK_E_NOT_FOUND);
    EXPECT_EQ((*reply)["name"], "epsdk");
    const auto& r = (*reply)["response"]["data"]["FileScan.OnAccess"];
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["@name"], "SetCurrentProfile");
    EXPECT_EQ(r[0]["error"], EPSDK_E_NOT_FOUND);
    // A failed call carries its error and no output, so a reader must check the error before it
    // looks for the output.
    EXPECT_FALSE(r[0].contains("output"));

    reply = e.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}}, &result);
    ASSERT_TRUE(reply);
    EXPECT_EQ(result, 0);
    // An empty quarantine gives an empty array, not a missing member or null.
    EXPECT_EQ((*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"]["items"], json::array());
}

// Enabling on-access on a watched folder: a test file written there is quarantined and reported,
// and restoring puts it back without it being caught again.
// A folder made append-only while a restore runs (the engine holds the restore after writing its temporary): the
// restore fails saying its temporary could not be removed, and the temporary, spared no longer, is scanned at once as
// any file is; the next start removes it once the attribute is lifted.
TEST(StandinEngine, ATemporaryThatAFailedRestoreCannotRemoveIsScannedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting a folder's attributes needs root";
    Engine e;
    e.apply_profile(7, 5);
    e.enable_on_access();
    // On-access has reported itself running before the folder and the file are made, so the
    // detection below comes from the live watch.
    ASSERT_TRUE(e.recorder().wait_event("FileScan.OnAccess.StatusChanged"));
    const fs::path folder = e.watched() / "locked";
    fs::create_directories(folder);
    const zelk::testing::AppendOnlyFolder locked(folder);
    if (!locked.supported()) GTEST_SKIP() << "the file system keeps no attributes";
    const fs::path victim = folder / "a.com";
    write_file(victim, eicar());
    const auto caught = e.recorder().wait_event("FileScan.OnAccess.Malware");
    ASSERT_TRUE(caught);
    const std::string id = json::parse(caught->json)["quarid"];

    // The path by which the engine and this test meet: the file appears when the restore has
    // reached the chosen point, and the test removes it to let the restore go on.
    const fs::path hold = e.quarantine_dir().parent_path() / "hold";
    ::setenv("EPSDK_STANDIN_HOLD_AT", "after-temporary", 1);
    ::setenv("EPSDK_STANDIN_HOLD_FILE", hold.c_str(), 1);
    // The call below blocks until the restore is answered, so the folder has to be locked from
    // another thread.
    std::thread locker([&] {
        if (zelk::testing::eventually([&] { return fs::exists(hold); }, zelk::testing::kWaitLimit)) locked.set(true);
        // Removed even when it did not appear in time, so that the restore is not left held.
        fs::remove(hold);
    });
    const auto reply = e.call("FileScan.Quarantine", "Restore", restore_input(id, false, true));
    locker.join();
    ::unsetenv("EPSDK_STANDIN_HOLD_AT");
    ::unsetenv("EPSDK_STANDIN_HOLD_FILE");
    ASSERT_TRUE(reply);
    const json result = (*reply)["response"]["data"]["FileScan.Quarantine"][0];
    EXPECT_NE(result["error"], 0);
    // A missing "reason" reads as an empty text, so the check fails with the reply printed instead
    // of throwing.
    EXPECT_NE(result.value("reason", "").find("could not be removed"), std::string::npos) << result.dump();
    // The temporary holds the item's bytes: caught, its copy kept, and it stays where it is (the folder forbids
    // its removal).
    const auto again = e.recorder().wait_event("FileScan.OnAccess.Malware", 1);
    // The second detection: number 0 was the original file, number 1 is the temporary.
    ASSERT_TRUE(again);
    const std::string temporary = json::parse(again->json)["path"];
    // The temporary lies beside the original, with a leading dot and a ".restore-" suffix around
    // the original's name.
    EXPECT_NE(temporary.find(".a.com.restore-"), std::string::npos) << temporary;
    EXPECT_TRUE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(victim));

    // The attribute has to go first, since it would keep the next start from removing the
    // temporary as well.
    ASSERT_TRUE(locked.set(false));
    e.release_instance();
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    e.apply_profile(7, 5);
    e.enable_on_access();
    // The removal happens on the engine's side at a time the test cannot know, so it polls up to
    // the limit.
    ASSERT_TRUE(zelk::testing::eventually([&] { return !fs::exists(temporary); }, zelk::testing::kWaitLimit));
    // The failed restore did not use up the item, although it was asked not to keep it: the same
    // id can still be restored.
    EXPECT_EQ(e.call_error("FileScan.Quarantine", "Restore", restore_input(id, false, true)), 0);
    EXPECT_EQ(read_file(victim), eicar());
}

TEST(StandinEngine, OnAccessQuarantinesTheTestFileAndRestoreBringsItBack) {
    Engine e;
    // The first number is the action tried first: 7 quarantines, which the event shows as a taken
    // action of 7 with state 3.
    e.apply_profile(7, 5);
    e.enable_on_access();
    auto status = e.recorder().wait_event("FileScan.OnAccess.StatusChanged");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->json)["enabled"], true);

    // The folder is made after on-access was enabled, so the test also covers folders that appear
    // while the watch is running.
    fs::create_directories(e.watched() / "sub");
    const fs::path victim = e.watched() / "sub" / "eicar.com";
    // The line end after the test text must not hide it from detection, and the restore must bring
    // it back too.
    write_file(victim, eicar() + "\r\n");
    auto ev = e.recorder().wait_event("FileScan.OnAccess.Malware");
    ASSERT_TRUE(ev);
    EXPECT_NE(ev->thread, std::this_thread::get_id());
    const json item = json::parse(ev->json);
    expect_malware_item(item, victim.string());
    EXPECT_EQ(item["takenaction"], json::array({7}));
    EXPECT_EQ(item["state"], 3);
    EXPECT_EQ(item["threatname"], "EICAR-Test-File");
    EXPECT_FALSE(fs::exists(victim));

    struct stat st {};
    ASSERT_EQ(::stat(e.quarantine_dir().c_str(), &st), 0);
    // The quarantine holds detected files, so no one but its owner may enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(e.quarantine_dir() / "index.json"));
    const json items = quarantine_items(e);
    ASSERT_EQ(items.size(), 1u);
    // The id in the event and the id in the list are the same, which is what lets a caller restore
    // an item it knows from the event alone.
    EXPECT_EQ(items[0]["itemId"], item["quarid"]);
    EXPECT_EQ(items[0]["filePath"], victim.string());
    EXPECT_EQ(items[0]["threatName"], "EICAR-Test-File");
    EXPECT_TRUE(items[0]["quarantinedTime"].is_number());

    // Quarantine survives a new instance (the index is on disk).
    e.release_instance();
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    e.apply_profile(7, 5);
    e.enable_on_access();
    // Checked before the restore: the new instance lists an item that the one before it
    // quarantined.
    ASSERT_EQ(quarantine_items(e).size(), 1u);

    EXPECT_EQ(e.call_error("FileScan.Quarantine", "Restore", restore_input(items[0]["itemId"], false, true)), 0);
    EXPECT_EQ(read_file(victim), eicar() + "\r\n");
    // The item was not to be kept, so the successful restore takes it off the list.
    EXPECT_EQ(quarantine_items(e), json::array());

    // A later detection proves the watcher went past the restore without catching it again.
    const fs::path second = e.watched() / "second.txt";
    write_file(second, eicar());
    // Were the restored file caught again, its event would be number 1 and the path check below
    // would fail.
    auto ev2 = e.recorder().wait_event("FileScan.OnAccess.Malware", 1);
    ASSERT_TRUE(ev2);
    EXPECT_EQ(json::parse(ev2->json)["path"], second.string());
    EXPECT_TRUE(fs::exists(victim));
    // Two status changes, two detections, and the second instance's catch-up of what changed since the first.
    ASSERT_TRUE(e.recorder().wait_event("FileScan.OnAccess.CatchUp"));
    EXPECT_EQ(e.recorder().events().size(), 5u);

    // The restore stays: a third instance's catch-up looks at the restored file (its status changed since the
    // mark) and spares it. The event carries its own name in its data.
    e.release_instance();
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(e.get_instance(), EPSDK_OK);
    ASSERT_EQ(e.instance()->Register(e.instance(), e.recorder().notifications(), &e.recorder()), EPSDK_OK);
    e.apply_profile(7, 5);
    e.enable_on_access();
    // Number 1 is the second catch-up event of this test: the second instance sent the first one,
    // and the third instance sends this.
    const auto caught_up = e.recorder().wait_event("FileScan.OnAccess.CatchUp", 1);
    ASSERT_TRUE(caught_up);
    const json summary = json::parse(caught_up->json);
    EXPECT_EQ(summary["eventName"], "FileScan.OnAccess.CatchUp");
    // At least one file was looked at, so the zero found below means that the restored file was
    // spared, not that nothing was scanned.
    EXPECT_GE(summary["scanned"].get<int>(), 1);
    EXPECT_EQ(summary["found"], 0);
    EXPECT_EQ(read_file(victim), eicar() + "\r\n");
}

// More files at once than one batch holds: each is reported once, with an item of its own, and listed.
TEST(StandinEngine, BurstIsQuarantinedAndReportedWhole) {
    constexpr int kFiles = 300;
    Engine e;
    e.apply_profile(7, 5);
    e.enable_on_access();
    for (int i = 0; i < kFiles; ++i) write_file(e.watched() / ("burst-" + std::to_string(i)), eicar());
    // Counting starts at 0, so number 299 is the 300th detection.
    ASSERT_TRUE(e.recorder().wait_event("FileScan.OnAccess.Malware", kFiles - 1));
    std::map<std::string, std::string> reported;  // path -> item id
    for (const auto& ev : e.recorder().events()) {
        // The recorder keeps every product event in one list, and the status change of on-access
        // is in it too.
        if (ev.name != "FileScan.OnAccess.Malware") continue;
        const json item = json::parse(ev.json);
        EXPECT_EQ(item["state"], 3);
        EXPECT_EQ(item["takenaction"], json::array({7}));
        // emplace reports false when the path is already in the map, so a file reported twice
        // fails here.
        EXPECT_TRUE(reported.emplace(item["path"], item["quarid"]).second) << item["path"];
    }
    EXPECT_EQ(reported.size(), static_cast<size_t>(kFiles));

    auto reply = e.call("FileScan.Quarantine", "Enum", {{"startIndex", 0}, {"requestedCount", 0}});
    ASSERT_TRUE(reply);
    // A copy, not a reference: `reply` is assigned again for the page below, while this full list
    // is still needed for comparison.
    const json output = (*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"];
    EXPECT_EQ(output["totalCount"], kFiles);
    std::set<std::string> listed;
    // Larger than any real time, so the first item passes the order check.
    double previous = 1e300;
    for (const auto& item : output["items"]) {
        // at() throws for a path that was not reported, so a listed item without an event fails
        // the test as well.
        EXPECT_EQ(reported.at(item["filePath"]), item["itemId"]);
        EXPECT_LE(item["quarantinedTime"].get<double>(), previous);  // newest first
        previous = item["quarantinedTime"].get<double>();
        listed.insert(item["itemId"]);
        // Each item's bytes lie unchanged in a file of the quarantine folder that is named after
        // the item's id.
        EXPECT_EQ(read_file(e.quarantine_dir() / item["itemId"].get<std::string>()), eicar());
    }
    EXPECT_EQ(listed.size(), static_cast<size_t>(kFiles));
    // A page from the middle.
    reply = e.call("FileScan.Quarantine", "Enum", {{"startIndex", kFiles - 10}, {"requestedCount", 20}});
    ASSERT_TRUE(reply);
    const json& page = (*reply)["response"]["data"]["FileScan.Quarantine"][0]["output"];
    // The page starts at 290 and asks for 20, but 290 to 299 are all there is: a request past the
    // end is cut short and is no error.
    ASSERT_EQ(page["items"].size(), 10u);
    EXPECT_EQ(page["items"][0], output["items"][kFiles - 10]);
    // The total counts the whole quarantine, not the page, so a caller can tell when to stop
    // asking.
    EXPECT_EQ(page["totalCount"], kFiles);
}

TEST(StandinEngine, ProfileDecidesBetweenDeleteReportAndDeny) {
    // One profile and its expected outcome. An empty `actions` means that no profile is applied at
    // all, which must come out like the deny case: action 1, state 1, file left in place. With 99
    // as the first action, which the engine does not know, the second one is taken.
    struct Case {
        const char* name;
        std::optional<std::pair<int, int>> actions;
        bool report_only;
        json taken;
        int state;
        bool file_stays;
    } cases[] = {
        {"delete", std::pair{5, 7}, false, json::array({5}), 2, false},
        {"report-only", std::pair{7, 7}, true, json::array(), 1, true},
        {"deny", std::pair{1, 1}, false, json::array({1}), 1, true},
        {"no-profile", std::nullopt, false, json::array({1}), 1, true},
        {"unknown-then-quarantine", std::pair{99, 7}, false, json::array({7}), 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, so that no profile or quarantined item carries over from the
        // case before.
        Engine e;
        if (c.actions) e.apply_profile(c.actions->first, c.actions->second, c.report_only);
        e.enable_on_access();
        const fs::path victim = e.watched() / "file.bin";
        write_file(victim, eicar());
        auto ev = e.recorder().wait_event("FileScan.OnAccess.Malware");
        ASSERT_TRUE(ev);
        const json item = json::parse(ev->json);
        expect_malware_item(item, victim.string());
        // In the report-only case the profile still names action 7, but nothing is done, so the
        // list is empty.
        EXPECT_EQ(item["takenaction"], c.taken);
        EXPECT_EQ(item["state"], c.state);
        // Of these outcomes, deleting and quarantining take the file away; reporting and denying
        // leave it.
        EXPECT_EQ(fs::exists(victim), c.file_stays);
    }
}

TEST(StandinEngine, ExclusionsAndBlocklist) {
    const std::string blocked = "content on the block list\n";
    const std::string hex = sha_hex(blocked);
    std::string upper = hex;
    // The block list gets the hash in capitals while the engine reports lower case, so a match
    // shows that letter case is ignored. The cast is needed because toupper is undefined for
    // negative char values.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Engine e(json{{"blocklist_sha256", {upper}}});
    e.apply_profile(7, 7);
    const std::string w = e.watched().string();
    // One exclusion of each type, with spellings the engine must cope with: the folder ends in a
    // slash, and the extension has a dot and capitals yet has to cover y.tmp.
    ASSERT_EQ(e.call_error("FileScan.OnAccess", "SetExclusions",
                           {{"exclusions",
                             {{{"type", "file"}, {"value", w + "/skip-me.bin"}},
                              {{"type", "folder"}, {"value", w + "/excluded/"}},
                              {{"type", "sha256"}, {"value", sha_hex(eicar() + "  ")}},
                              {{"type", "extension"}, {"value", ".TMP"}}}}}),
              0);
    e.enable_on_access();
    fs::create_directories(e.watched() / "excluded");
    write_file(e.watched() / "skip-me.bin", eicar());
    write_file(e.watched() / "excluded" / "x.bin", eicar());
    write_file(e.watched() / "y.tmp", eicar());
    // The two added spaces give this file a hash of its own, so the sha256 exclusion covers it and
    // none of the other test files.
    write_file(e.watched() / "z.bin", eicar() + "  ");
    write_file(e.watched() / "blocked.bin", blocked);
    // This waits for the first detection. If one of the excluded files were caught, its event
    // would come first and the path check would fail.
    auto ev = e.recorder().wait_event("FileScan.OnAccess.Malware");
    ASSERT_TRUE(ev);
    const json item = json::parse(ev->json);
    EXPECT_EQ(item["path"], w + "/blocked.bin");
    EXPECT_EQ(item["threatname"], "Blocklisted.SHA256");
    EXPECT_EQ(item["extraData"]["objectInfo"]["chain"][0]["sha256"], hex);
    // Files written before the reported one were passed over.
    for (const char* f : {"skip-me.bin", "excluded/x.bin", "y.tmp", "z.bin"}) EXPECT_TRUE(fs::exists(e.watched() / f)) << f;
}

}  // namespace
}  // namespace zelk::standin::testing

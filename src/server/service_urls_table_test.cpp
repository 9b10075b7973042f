/*
 * Checks the built-in tables, the choice between stored and built-in addresses, and the setting
 * that replaces the region lookup address. The table tests need no set-up, while the resolution
 * tests use a SQLite file in a temporary directory that the fixture makes anew for each test.
 * Those tests read the row back through a second storage object, so they assert what the database
 * holds and not what the object under test remembers.
 */
#include "server/service_urls_table.h"

#include "core/settings/setting_keys.h"
#include "core/testing/temp_root.h"
#include "storage/db_unit_storage.h"
#include "storage/world_storage.h"

#include <gtest/gtest.h>

#include <optional>

namespace zelk {
namespace {

TEST(ServiceUrlsTable, LocalIsBuiltOnTheLocalAddress) {
    const EppServiceUrls expected{
        .registrationServiceUrl = "http://127.0.0.1:8101",
        .certifiedRegistrationServiceUrl = "http://127.0.0.1:8101",
        .configServiceUrl = "http://127.0.0.1:8101",
        .onlineServiceUrl = "http://127.0.0.1:4994",
        .clientUpgradeServiceUrl = "https://TODO",
        .logUploadServiceUrl = "http://127.0.0.1:8080",
        .telemetryServiceUrl = "",
    };
    EXPECT_EQ(get_default_service_urls("local", "127.0.0.1"), expected);
    EXPECT_EQ(get_default_service_urls("local", "10.1.2.3").onlineServiceUrl, "http://10.1.2.3:4994");
    EXPECT_EQ(get_socket_registration_url("local"), "https://TODO");
}

TEST(ServiceUrlsTable, DeploymentsShareTheirShape) {
    // Empty until the first environment fills it; the later ones are compared with that host.
    std::optional<std::string> log_host;
    for (const char* env : {"prod", "sta", "ci", "dev", "test"}) {
        SCOPED_TRACE(env);
        const auto urls = get_default_service_urls(env, "127.0.0.1");
        EXPECT_EQ(urls.certifiedRegistrationServiceUrl, urls.configServiceUrl);
        EXPECT_EQ(urls.configServiceUrl, urls.onlineServiceUrl);
        // The certified registration and online addresses are absent because the two checks above
        // tie them to the config address. Telemetry is absent because it may be empty.
        for (const auto* member : {&urls.registrationServiceUrl, &urls.configServiceUrl,
                                   &urls.clientUpgradeServiceUrl, &urls.logUploadServiceUrl}) {
            EXPECT_TRUE(member->starts_with("https://")) << *member;
            EXPECT_TRUE(member->ends_with(".example.invalid")) << *member;
        }
        if (!log_host) {
            log_host = urls.logUploadServiceUrl;
        }
        EXPECT_EQ(urls.logUploadServiceUrl, *log_host);
        const std::string env_name = env;
        // Comparing two booleans tests both directions: telemetry must be empty for these three
        // and filled for "prod" and "sta".
        EXPECT_EQ(urls.telemetryServiceUrl.empty(), env_name == "ci" || env_name == "dev" || env_name == "test");
        const auto lookup = get_socket_registration_url(env);
        EXPECT_TRUE(lookup.starts_with("https://")) << lookup;
        EXPECT_EQ(lookup.ends_with("/multi-region-proxy"), env_name == "ci" || env_name == "test") << lookup;
    }
}

TEST(ServiceUrlsTable, UnknownEnvironmentGivesEmptyAddresses) {
    // "PROD" differs from a known name only in case, and "" is an ordinary key with no entry; both
    // must act like any unknown name.
    for (const char* env : {"default", "PROD", "", "elsewhere"}) {
        EXPECT_EQ(get_default_service_urls(env, "127.0.0.1"), EppServiceUrls{}) << env;
        EXPECT_EQ(get_socket_registration_url(env), "") << env;
    }
}

// `dir` must stay declared before `db`: the directory has to exist when the database file is
// opened, and members are destroyed in reverse order, so the connection goes first.
class ServiceUrlsResolution : public ::testing::Test {
protected:
    testing::TempDir dir;
    SqliteDb db{dir.path() / "db-non-service.dat"};

    ServiceUrlsResolution() { create_world_storage_table(db); }

    // Makes a new storage object on each call, so a value kept by the unit under test cannot pass
    // for the row. Gives nullopt when get() yields nothing.
    std::optional<EppServiceUrls> stored_row() {
        DbAtomicUnitStorage<EppServiceUrls> fresh(kWorldStorageTable, "service_urls", db);
        auto value = fresh.get();
        return value ? std::optional(**value) : std::nullopt;
    }
};

TEST_F(ServiceUrlsResolution, EnrolledDeviceStoresTheBuiltInEntryUnenrolledDoesNot) {
    DbAtomicUnitStorage<EppServiceUrls> unit(kWorldStorageTable, "service_urls", db);
    // The unregistered call has to come first, while the table is still empty; after the
    // registered call a row exists and the two checks for no row would fail.
    EXPECT_EQ(get_service_urls("sta", "127.0.0.1", unit, false), get_default_service_urls("sta", "127.0.0.1"));
    EXPECT_FALSE(unit.get());
    EXPECT_FALSE(stored_row());

    EXPECT_EQ(get_service_urls("sta", "127.0.0.1", unit, true), get_default_service_urls("sta", "127.0.0.1"));
    EXPECT_EQ(stored_row(), get_default_service_urls("sta", "127.0.0.1"));
    ASSERT_TRUE(unit.get());
}

TEST_F(ServiceUrlsResolution, StoredRowWinsAndIsNotRewritten) {
    // Positional values in field order. The hosts differ from those of the "prod" entry, so a
    // fallback to the table would show up below.
    EppServiceUrls regional{"https://r.example.invalid", "https://c.example.invalid", "https://c.example.invalid",
                            "https://c.example.invalid", "https://u.example.invalid", "https://l.example.invalid",
                            "https://t.example.invalid"};
    {
        // The writer is destroyed before the unit under test is made, which therefore has to get
        // the record from the database.
        DbAtomicUnitStorage<EppServiceUrls> writer(kWorldStorageTable, "service_urls", db);
        writer.store(regional);
    }
    DbAtomicUnitStorage<EppServiceUrls> unit(kWorldStorageTable, "service_urls", db);
    // With a record present, `registered` must make no difference to the result or to the row.
    for (bool registered : {false, true}) {
        EXPECT_EQ(get_service_urls("prod", "127.0.0.1", unit, registered), regional);
        EXPECT_EQ(stored_row(), regional);
    }
}

TEST_F(ServiceUrlsResolution, UnreadableRowFallsBackToTheBuiltInEntry) {
    // The row is valid JSON but has one field of seven, so it does not give a record. As
    // `registered` is true below, the built-in entry must also replace it.
    db.exec("INSERT INTO world_storage(id, data) VALUES('service_urls', '{\"registrationServiceUrl\":\"x\"}');");
    DbAtomicUnitStorage<EppServiceUrls> unit(kWorldStorageTable, "service_urls", db);
    EXPECT_EQ(get_service_urls("dev", "127.0.0.1", unit, true), get_default_service_urls("dev", "127.0.0.1"));
    EXPECT_EQ(stored_row(), get_default_service_urls("dev", "127.0.0.1"));
}

TEST(RegionLookupUrl, OnlyLocalTakesTheLocalSetting) {
    LocalSettings with;
    with.put("general.local_region_lookup_url", "https://127.0.0.1:9443");
    const LocalSettings without;
    EXPECT_EQ(get_region_lookup_url("local", with), "https://127.0.0.1:9443");
    // This value comes from get_base_config_string, as get_region_lookup_url has no fallback of
    // its own for "local".
    EXPECT_EQ(get_region_lookup_url("local", without), "https://TODO");
    // "nowhere" is in no table, so both sides are empty: an unknown name must not pick up the
    // setting either.
    for (const char* env : {"prod", "sta", "ci", "dev", "test", "nowhere"}) {
        EXPECT_EQ(get_region_lookup_url(env, with), get_socket_registration_url(env)) << env;
    }
    // The management service cannot point the lookup elsewhere.
    EXPECT_TRUE(is_local_only_setting("general.local_region_lookup_url"));
}

}  // namespace
}  // namespace zelk

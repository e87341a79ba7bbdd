// The sidecar started through the real road with "sidecar-runtime.tar.gz" among the resources: the
// runtime is unpacked into the machine tools folder and the fake sidecar runs from there, beside
// the unpacked node_modules, with the expanded search path as its PATH.
// ctest label: installer
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/test_archives.h"
#include "json/json.h"
#include "machine/machine.h"
#include "search_path/search_path.h"
#include "sidecar/send.h"
#include "slot_fixture.h"
#include "support/fake_sidecar.h"

namespace {
namespace runtime_unpack_test {

namespace fs = std::filesystem;
using sidecar_test::SlotFixture;
using testing_support::FakeSidecar;
using testing_support::TarEntry;

class SidecarRuntimeUnpack : public SlotFixture {
protected:
    void SetUp() override {
        SlotFixture::SetUp();
        fake.use_in_this_process();
    }
    FakeSidecar fake;
};

TEST_F(SidecarRuntimeUnpack, TheSidecarRunsFromTheUnpackedRuntime) {
    testing_support::write_file(fake.resource_dir() / "node.gz", "");  // node from the search path
    testing_support::write_file(
        fake.resource_dir() / "sidecar-runtime.tar.gz",
        testing_support::make_tar_gz({{"node_modules/", TarEntry::Type::folder, 0755, "", ""},
                                      {"node_modules/dep/", TarEntry::Type::folder, 0755, "", ""},
                                      {"node_modules/dep/index.js", TarEntry::Type::file, 0644, "export {};\n", ""}}));
    ASSERT_TRUE(sidecar::send_commands({nlohmann::json{
        {"cmd", "set_preferences"}, {"dataDir", nullptr}, {"preferences", nlohmann::json::object()}}}));
    ASSERT_TRUE(fake.wait_for_start_lines(1));
    const auto start = ::json::parse(fake.start_lines().at(0)).value();
    const fs::path sidecar_dir = machine::tools_dir().value() / "sidecar";
    EXPECT_EQ(start["argv"][1].get<std::string>(), (sidecar_dir / "sidecar.mjs").string());
    EXPECT_TRUE(fs::is_regular_file(sidecar_dir / "node_modules" / "dep" / "index.js"));
    EXPECT_EQ(testing_support::read_file(sidecar_dir / "sidecar.mjs"), testing_support::read_file(fake.script()));
    EXPECT_EQ(start["path"].get<std::string>(), search_path::expanded_path());
}

}  // namespace runtime_unpack_test
}  // namespace

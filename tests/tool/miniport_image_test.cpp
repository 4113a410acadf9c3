// chgr with the miniport loaded from its x64 driver image: the same output
// as with the linked miniport, and a refusal in one line when the image
// cannot be loaded. The image comes from --miniport-image, else
// $CHGR_MINIPORT_IMAGE.
#include <filesystem>
#include <string>
#include <vector>

#include "chgr_runner.h"

namespace chgr_test {
namespace {

// The x64 images of the build; empty where a cross toolchain was missing.
const std::vector<std::string> kImages = {CHGR_IMAGE_X64_LLD_PATH, CHGR_IMAGE_X64_MINGW_PATH};

class MiniportImageTest : public ToolTest {};

TEST_F(MiniportImageTest, EachImagePrintsWhatTheLinkedMiniportPrints) {
    const std::vector<std::string> commands = {"load", "1", "0", "status", "--json", "params", "product"};
    // One serial for all: a library made without one gets a random serial, which product prints.
    const std::vector<std::string> shape = {"--slots", "20", "--drives", "2", "--ie", "2",
                                            "--fill", "12", "--serial", "QSIM000001"};
    createLibrary("linked.json", shape);
    const Outcome linked = on("linked.json", commands);
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
    int ran = 0;
    for (const std::string& image : kImages) {
        if (image.empty()) {
            continue;
        }
        ++ran;
        const std::string library = std::filesystem::path(image).parent_path().filename().string() + ".json";
        createLibrary(library, shape);
        std::vector<std::string> args = {"--miniport-image", image};
        args.insert(args.end(), commands.begin(), commands.end());
        const Outcome loaded = on(library, args);
        EXPECT_EQ(loaded.exitCode, 0) << image << ": " << loaded.err;
        EXPECT_EQ(loaded.err, linked.err) << image;
        // The library's own name is in the status header; the rest is the same.
        std::string expected = linked.out;
        for (std::size_t at; (at = expected.find("linked.json")) != std::string::npos;) {
            expected.replace(at, std::string("linked.json").size(), library);
        }
        EXPECT_EQ(loaded.out, expected) << image;
    }
    if (ran == 0) {
        GTEST_SKIP() << "no x64 driver image was built";
    }
}

TEST_F(MiniportImageTest, TheFlagWinsOverTheEnvironment) {
    if (kImages[0].empty()) {
        GTEST_SKIP() << "no lld-link image was built";
    }
    createLibrary("lab.json", {"--slots", "10"});
    const Environment missing{{"CHGR_MINIPORT_IMAGE", (dir() / "missing.sys").string()}};
    const Outcome fromEnvironment = on("lab.json", {"status"}, missing);
    EXPECT_EQ(fromEnvironment.exitCode, 1);
    EXPECT_EQ(fromEnvironment.err.rfind("chgr: the changer class driver did not load: could not open the driver "
                                        "image '" +
                                            (dir() / "missing.sys").string() + "'",
                                        0),
              0u)
        << fromEnvironment.err;
    EXPECT_EQ(lines(fromEnvironment.err).size(), 1u) << fromEnvironment.err;
    const Outcome fromFlag = on("lab.json", {"--miniport-image", kImages[0], "status"}, missing);
    EXPECT_EQ(fromFlag.exitCode, 0) << fromFlag.err;
}

TEST_F(MiniportImageTest, AFileThatIsNoImageIsRefusedInOneLine) {
    createLibrary("lab.json", {"--slots", "10"});
    writeFile(dir() / "not-a-driver.sys", "MZ but nothing after it\n");
    const Outcome refused = on("lab.json", {"--miniport-image", "not-a-driver.sys", "status"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "chgr: the changer class driver did not load: the driver image 'not-a-driver.sys' is not "
              "a PE image: 24 bytes, too short for its headers\n");
    const Outcome noPath = chgr({"--miniport-image"});
    EXPECT_EQ(noPath.exitCode, 1);
    EXPECT_EQ(noPath.err.rfind("chgr: --miniport-image needs the path of an x64 chgrmc.sys", 0), 0u) << noPath.err;
}

}  // namespace
}  // namespace chgr_test

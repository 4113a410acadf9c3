// What scripts parse: the status report byte for byte, --json read back,
// and --trace on standard error.
#include <nlohmann/json.hpp>

#include "chgr_runner.h"

namespace chgr_test {
namespace {

class OutputTest : public ToolTest {
protected:
    // Four drives (three full: from a slot, from a slot with a label, from a
    // port), unlabelled and labelled cartridges in slots, two ports.
    void makeSmallLibrary() {
        createLibrary("small.json",
                      {"--slots", "4", "--drives", "4", "--ie", "2", "--fill", "3", "--no-labels", "--serial", "QSIM000001"});
        Outcome setup = on("small.json", {"load", "1", "0",                            //
                                      "sim", "import", "5", "CLN001L1", "transfer", "5", "4",  //
                                      "sim", "import", "5", "NEW002L8", "transfer", "5", "1",  //
                                      "load", "4", "1",                            //
                                      "sim", "import", "5", "IEP001", "load", "5", "2",        //
                                      "sim", "import", "6", "XYZ999"});
        ASSERT_EQ(setup.exitCode, 0) << setup.err;
    }
    static std::string expected(const std::string& name) {
        return readFile(std::filesystem::path(CHGR_TEST_DATA) / name);
    }
};

TEST_F(OutputTest, StatusMatchesMtxByteForByte) {
    makeSmallLibrary();
    Outcome r = on("small.json", {"status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected("status_small.txt"));
    EXPECT_EQ(r.err, "");
}

TEST_F(OutputTest, NobarcodeLeavesTheLabelsOutOfLaterCommandsOnly) {
    makeSmallLibrary();
    Outcome r = on("small.json", {"status", "nobarcode", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected("status_small.txt") + expected("status_small_nobarcode.txt"));
}

TEST_F(OutputTest, JsonStatusReadsBackWithTheSameNumbering) {
    makeSmallLibrary();
    Outcome r = on("small.json", {"--json", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["device"], "sim:small.json");
    EXPECT_EQ(doc["counts"]["drives"], 4);
    EXPECT_EQ(doc["counts"]["slots"], 4);
    EXPECT_EQ(doc["counts"]["import_export"], 2);
    EXPECT_EQ(doc["counts"]["storage_elements"], 6);
    ASSERT_EQ(doc["drives"].size(), 4u);
    EXPECT_EQ(doc["drives"][0]["loaded_from"], 1);
    EXPECT_TRUE(doc["drives"][0]["volume_tag"].is_null());
    EXPECT_EQ(doc["drives"][1]["volume_tag"], "CLN001L1");
    EXPECT_EQ(doc["drives"][2]["loaded_from"], 5);
    EXPECT_EQ(doc["drives"][2]["source"]["type"], "ie");
    EXPECT_EQ(doc["drives"][2]["source"]["address"], 0);
    EXPECT_FALSE(doc["drives"][3]["full"]);
    EXPECT_TRUE(doc["drives"][3]["loaded_from"].is_null());
    ASSERT_EQ(doc["storage"].size(), 6u);
    EXPECT_EQ(doc["storage"][0]["number"], 1);
    EXPECT_EQ(doc["storage"][0]["volume_tag"], "NEW002L8");
    EXPECT_EQ(doc["storage"][1]["full"], true);
    EXPECT_TRUE(doc["storage"][1]["volume_tag"].is_null());
    EXPECT_EQ(doc["storage"][5]["number"], 6);
    EXPECT_EQ(doc["storage"][5]["import_export"], true);
    EXPECT_EQ(doc["storage"][5]["type"], "ie");
    EXPECT_EQ(doc["storage"][5]["address"], 1);
    EXPECT_EQ(doc["storage"][5]["volume_tag"], "XYZ999");
    for (const auto& e : doc["storage"]) EXPECT_TRUE(e.contains("flag_names"));
}

TEST_F(OutputTest, JsonOfParamsProductAndElementsParses) {
    makeSmallLibrary();
    for (const char* command : {"params", "product"}) {
        Outcome r = on("small.json", {"--json", command});
        ASSERT_EQ(r.exitCode, 0) << command << ": " << r.err;
        EXPECT_TRUE(nlohmann::json::accept(r.out)) << command;
    }
    Outcome p = on("small.json", {"--json", "params"});
    auto params = nlohmann::json::parse(p.out);
    EXPECT_EQ(params["counts"]["drives"], 4);
    EXPECT_EQ(params["counts"]["import_export"], 2);
    EXPECT_EQ(params["size"], 60);

    Outcome e = on("small.json", {"--json", "elements", "drive"});
    ASSERT_EQ(e.exitCode, 0) << e.err;
    auto elements = nlohmann::json::parse(e.out)["elements"];
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[1]["type"], "drive");
    EXPECT_EQ(elements[1]["address"], 1);
    EXPECT_EQ(elements[1]["source_storage_element"], 4);
    EXPECT_TRUE(elements[1]["identifier"].contains("serial"));
}

TEST_F(OutputTest, JsonOfSeveralCommandsIsOneArrayInOrder) {
    makeSmallLibrary();
    // Text before --json, then one JSON text: an array of the documents.
    Outcome r = on("small.json", {"unload", "4", "1", "--json", "status", "params", "elements", "drive"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text = "Unloading drive 1 into Storage Element 4...done\n";
    ASSERT_EQ(r.out.rfind(text, 0), 0u) << r.out;
    auto doc = nlohmann::json::parse(r.out.substr(text.size()));
    ASSERT_TRUE(doc.is_array());
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc[0]["device"], "sim:small.json");
    EXPECT_FALSE(doc[0]["drives"][1]["full"]);
    EXPECT_EQ(doc[1]["counts"]["drives"], 4);
    EXPECT_EQ(doc[2]["elements"].size(), 4u);
    // A failure later in the run leaves what came before one JSON text too.
    Outcome failed = on("small.json", {"--json", "status", "params", "elements", "slot", "9"});
    EXPECT_EQ(failed.exitCode, 1);
    auto partial = nlohmann::json::parse(failed.out);
    EXPECT_EQ(partial.size(), 2u);
}

// The documents are written as they go rather than dumped from a tree: the
// bytes stay those of the layout programs already parse (nlohmann's dump
// with two spaces, keys in byte order), kept here as recorded files.
TEST_F(OutputTest, JsonBytesStayThoseOfTheRecordedDocuments) {
    makeSmallLibrary();
    struct Case {
        std::vector<std::string> args;
        const char* file;
        int exitCode;
    };
    const Case cases[] = {
        {{"--json", "status"}, "status_small.json", 0},
        {{"--json", "status", "params", "product", "elements", "all"}, "several_small.json", 0},
        // The second command fails: the one document before it is printed alone.
        {{"--json", "status", "elements", "slot", "9"}, "status_small.json", 1},
    };
    for (const Case& c : cases) {
        Outcome r = on("small.json", c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, expected(c.file)) << c.file << " after " << c.args.back();
    }
    // Quotes, a backslash and bytes past ASCII in the device name, one of
    // them not UTF-8 (shown as U+FFFD); quote and backslash in the labels.
    const std::string odd = "odd\"\\\xC3\xA9\xFF.json";
    createLibrary(odd, {"--slots", "2", "--drives", "1", "--ie", "1", "--fill", "2", "--labels", "A\"\\%d~"});
    Outcome r = on(odd, {"--json", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected("status_odd.json"));
}

// Past the recorded files: a document larger than what the tool writes out
// at a time, alone, first of two (kept until the second) and second of two,
// is still exactly the layout nlohmann gives the same document.
TEST_F(OutputTest, LargeJsonDocumentsKeepTheLayoutAcrossEveryWrite) {
    createLibrary("big.json", {"--slots", "3000", "--drives", "3", "--ie", "4", "--fill", "2000"});
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--json", "status"}, {"--json", "status", "params"}, {"--json", "params", "elements", "all"}}) {
        Outcome r = on("big.json", args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_GT(r.out.size(), 1000000u);
        EXPECT_EQ(r.out, nlohmann::json::parse(r.out).dump(2) + "\n") << args[1] << " " << args.back();
    }
}

TEST_F(OutputTest, TraceShowsTheTwoReadElementStatusPassesOfAnInventory) {
    createLibrary("t.json", {"--slots", "4", "--drives", "1", "--ie", "0", "--first-slot", "0x1000"});
    Outcome r = on("t.json", {"--trace", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Slots: a size probe of 8 bytes, then the full read with the size it announced.
    const std::string probe = "B8 12 10 00 00 04 00 00 00 08 00 00";
    auto at = r.err.find(probe);
    ASSERT_NE(at, std::string::npos) << r.err;
    auto full = r.err.find("B8 12 10 00 00 04 00 00 ", at + probe.size());
    ASSERT_NE(full, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(full, probe.size()), probe);
    EXPECT_NE(r.err.find("READ ELEMENT STATUS, attempt 1"), std::string::npos);
    // The device's start is traced too: its INQUIRY comes before any request.
    EXPECT_LT(r.err.find("INQUIRY, attempt 1"), r.err.find("request get parameters"));
    EXPECT_NE(r.err.find("bytes moved"), std::string::npos);
    EXPECT_NE(r.err.find("< data "), std::string::npos);
    // The trace goes to standard error; standard output stays mtx's.
    EXPECT_EQ(r.out.find("trace"), std::string::npos);
}

TEST_F(OutputTest, NobarcodeInventoryAsksEachElementTypeWithoutALabelScan) {
    createLibrary("n.json", {"--slots", "6", "--drives", "2", "--ie", "2"});
    Outcome r = on("n.json", {"--trace", "inventory", "nobarcode", "inventory"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With labels: the all-elements form. Without: one ranged form per type,
    // control byte 80h (no label scan).
    const std::string all = "> 07 00 00 00 00 00 ";
    ASSERT_NE(r.err.find(all), std::string::npos) << r.err;
    std::size_t at = r.err.find(all);
    for (const char* ranged : {"> 37 01 00 00 00 00 00 01 00 80 ", "> 37 01 10 00 00 00 00 06 00 80 ",
                               "> 37 01 00 10 00 00 00 02 00 80 ", "> 37 01 01 00 00 00 00 02 00 80 "}) {
        auto found = r.err.find(ranged, at);
        EXPECT_NE(found, std::string::npos) << ranged << "\n" << r.err;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(r.err.find("> 07 ", r.err.find(all) + all.size()), std::string::npos) << r.err;
}

TEST_F(OutputTest, ALargeInventoryShowsProgressOnATerminalOnly) {
    createLibrary("big.json", {"--slots", "10000", "--fill", "10"});
    // One request per type: the line names the large read and is cleared
    // before the first line of the answer is printed.
    const struct {
        std::vector<std::string> command;
        std::string line;
        std::string firstOutput;
    } reads[] = {
        {{"status"}, "reading the status of 10000 slot elements", "Storage Element 1:"},
        {{"elements", "all"}, "reading the status of 10007 elements", "transport 0:"},
    };
    for (const auto& read : reads) {
        std::vector<std::string> args{"-f", "sim:big.json"};
        args.insert(args.end(), read.command.begin(), read.command.end());
        Outcome terminal = chgrOnTerminal(args);
        ASSERT_EQ(terminal.exitCode, 0) << terminal.out;
        const auto shown = terminal.out.find("\rchgr: " + read.line + "\033[K");
        ASSERT_NE(shown, std::string::npos) << terminal.out.substr(0, 200);
        EXPECT_LT(terminal.out.find("\r\033[K", shown + 1), terminal.out.find(read.firstOutput)) << read.line;
    }
    EXPECT_NE(chgrOnTerminal({"-f", "sim:big.json", "status"}).out.find("Storage Element 10004 IMPORT/EXPORT:Empty"),
              std::string::npos);

    Outcome file = on("big.json", {"status"});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    EXPECT_EQ(file.err, "");
    EXPECT_EQ(file.out.find("reading the status"), std::string::npos);
}

TEST_F(OutputTest, InquiryPrintsMtxLines) {
    createLibrary("i.json", {"--vendor", "ACME", "--product", "Robot 9", "--revision", "12"});
    Outcome r = on("i.json", {"inquiry"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Product Type: Medium Changer\n"
              "Vendor ID: 'ACME    '\n"
              "Product ID: 'Robot 9         '\n"
              "Revision: '12  '\n"
              "Attached Changer API: No\n");
}

}  // namespace
}  // namespace chgr_test

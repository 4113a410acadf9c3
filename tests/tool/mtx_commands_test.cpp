// The mtx commands: their success lines, their refusals with mtx's words,
// exit codes, and the library's state after each.
#include <nlohmann/json.hpp>

#include "chgr_runner.h"

namespace chgr_test {
namespace {

// Runs mtx's commands through the tool against simulated libraries and compares their output,
// mostly word for word, with what scripts written for mtx expect. A test runs a command line with
// on(), then looks at the result in two ways: status() asks the tool, and state() reads the raw
// state file. Refusals go through expectRefused(), which compares that file before and after the
// run. Conditions that ordinary commands do not produce are made with sim fault rules or by
// editing the JSON state, and they stay in force for later runs on the same file. Many messages
// name device addresses instead of slot numbers: slot 1 is 4096, port 7 is 16 and drive 0 is 256.
class MtxCommandsTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        // Slots 1-4 hold TAPE001..TAPE004, 5 and 6 are empty; ports 7 and 8.
        createLibrary("lib.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4"});
    }
    // Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. After a
    // failed status the test goes on with whatever was printed.
    std::string status() {
        Outcome r = on("lib.json", {"status"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    // Reads the file without running the tool, so taking the snapshot cannot itself change the
    // library.
    std::string state() { return readFile(dir() / "lib.json"); }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
    // A refused command: exit 1, one line on stderr holding `message`
    // (after the request-sense report, if any), nothing on stdout, and the
    // state file as it was.
    void expectRefused(const std::vector<std::string>& args, const std::string& message) {
        // The snapshot must be taken before the run; the comparison at the end then shows that the
        // refusal wrote nothing.
        std::string before = state();
        Outcome r = on("lib.json", args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        auto errLines = lines(r.err);
        // back() on an empty vector is undefined, so this has to stop first. A fatal failure here
        // leaves only this helper, and the calling test continues.
        ASSERT_FALSE(errLines.empty());
        EXPECT_TRUE(has(errLines.back(), message)) << r.err;
        EXPECT_EQ(errLines.back().rfind("chgr: ", 0), 0u) << r.err;
        // Looks at every line but the last. Writing i + 1 < size() instead of i < size() - 1 keeps
        // the unsigned arithmetic from wrapping round.
        for (std::size_t i = 0; i + 1 < errLines.size(); ++i) {
            EXPECT_EQ(errLines[i].rfind("mtx: Request Sense: ", 0), 0u) << r.err;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(state(), before);
    }
};

TEST_F(MtxCommandsTest, LoadAndUnloadPrintMtxLines) {
    Outcome load = on("lib.json", {"load", "3", "1"});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.out, "Loading media from Storage Element 3 into drive 1...done\n");
    // The status line of a drive has blanks around the equals sign of VolumeTag, while that of a
    // slot has none, so the two patterns cannot be swapped.
    EXPECT_TRUE(has(status(), "Data Transfer Element 1:Full (Storage Element 3 Loaded):VolumeTag = TAPE003"));

    // Without arguments unload means drive 0. The cartridge is in drive 1, so slot and drive must
    // both be named to bring it back.
    Outcome unload = on("lib.json", {"unload"});  // drive 0 is empty
    EXPECT_EQ(unload.exitCode, 1);
    Outcome back = on("lib.json", {"unload", "3", "1"});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_EQ(back.out, "Unloading drive 1 into Storage Element 3...done\n");
}

TEST_F(MtxCommandsTest, LoadDefaultsToDriveZeroAndUnloadToTheSlotOfOrigin) {
    // Neither command names drive 0, and unload names no slot: it takes slot 2 from the source
    // that the drive reports for its cartridge.
    Outcome r = on("lib.json", {"load", "2", "unload"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "Loading media from Storage Element 2 into drive 0...done\n"
              "Unloading drive 0 into Storage Element 2...done\n");
    EXPECT_TRUE(has(status(), "      Storage Element 2:Full :VolumeTag=TAPE002"));
}

TEST_F(MtxCommandsTest, SeveralCommandsRunLeftToRightAndStopAtTheFirstFailure) {
    // The third load finds drive 0 full. The run ends there, so the closing status prints nothing
    // and the two finished loads are not undone.
    Outcome r = on("lib.json", {"load", "1", "0", "load", "2", "1", "load", "3", "0", "status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "Loading media from Storage Element 1 into drive 0...done\n"
              "Loading media from Storage Element 2 into drive 1...done\n");
    EXPECT_TRUE(has(r.err, "Drive 0 Full (Storage Element 1 loaded)")) << r.err;
    std::string s = status();
    EXPECT_TRUE(has(s, "Data Transfer Element 0:Full (Storage Element 1 Loaded)"));
    EXPECT_TRUE(has(s, "      Storage Element 3:Full :VolumeTag=TAPE003"));
}

TEST_F(MtxCommandsTest, RefusalsGiveOneLineAndLeaveTheLibraryAlone) {
    // The cases below rest on this state: TAPE001 in drive 0, drive 1 empty, slots 1, 5 and 6
    // empty, slots 2 to 4 full and both ports empty.
    ASSERT_EQ(on("lib.json", {"load", "1", "0"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // mtx's checks before a move come first on the line, in mtx's words
    // (device addresses: slots from 4096, ports from 16), with no sense report.
    const Case cases[] = {
        {{"load", "5", "1"}, "chgr: Source Element Address 4100 is Empty; Storage Element 5 holds no cartridge"},
        {{"load", "2", "0"}, "chgr: Drive 0 Full (Storage Element 1 loaded); unload it first with chgr unload 1 0"},
        {{"load", "6", "0"}, "chgr: Drive 0 Full (Storage Element 1 loaded)"},  // the drive is checked first
        {{"load", "9"}, "chgr: Invalid <storage-element-number> argument '9' to 'load' command; there is no Storage "
                        "Element 9 (slots are 1 to 6, import/export ports 7 to 8)"},
        {{"load", "2", "2"},
         "chgr: illegal <drive-number> argument '2' to 'load' command; there is no drive 2 (drives are 0 to 1)"},
        {{"unload", "1", "1"}, "chgr: Data Transfer Element 1 is Empty; there is nothing to unload"},
        {{"unload", "2", "0"}, "chgr: Storage Element 2 is Already Full; name an empty slot: chgr unload SLOT 0"},
        {{"unload", "9", "0"}, "chgr: Invalid <storage-element-number> argument '9' to 'unload' command"},
        {{"transfer", "5", "6"}, "chgr: Source Element Address 4100 is Empty; move from a full slot or port"},
        {{"transfer", "2", "3"}, "chgr: Destination Element Address 4098 is Already Full; move to an empty slot"},
        {{"transfer", "8", "2"}, "chgr: Source Element Address 17 is Empty"},
        {{"transfer", "2", "9"}, "chgr: Invalid <storage-element-number> argument '9' to 'transfer' command"},
        {{"position", "9"}, "chgr: Invalid <storage-element-number> argument '9' to 'position' command"},
        {{"eject"}, "the changer has no eject request"},
    };
    // The cases share one library, which works because each must leave it unchanged. The addresses
    // follow from the numbers: slot 5 is 4096 + 4 = 4100, slot 3 is 4098 and port 8 is 16 + 1 =
    // 17.
    for (const Case& c : cases) {
        // eject is a single word, so the second argument is used only where there is one.
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        expectRefused(c.args, c.message);
        // expectRefused() accepts sense lines before the last one, so a second run is needed to
        // show that these refusals have none.
        EXPECT_FALSE(has(on("lib.json", c.args).err, "Request Sense"));
    }
}

TEST_F(MtxCommandsTest, ARefusedMoveCarriesMtxsRequestSenseReport) {
    // The device itself refuses these: ILLEGAL REQUEST, 3Bh/0Eh and 3Bh/0Dh
    // (mtx checks nothing before an exchange). mtx's line names the device
    // addresses (slots from 4096, drives from 256).
    expectRefused({"exchange", "5", "1"}, "chgr: EXCHANGE MEDIUM from Element Address 4100 to 4096 Failed: the source");
    // With three elements, the cartridge of the first destination goes on to the second. Slot 5 is
    // empty, so there is nothing to pass on to slot 6, and the line names all three addresses:
    // 4096, 4100 and 4101.
    expectRefused({"exchange", "1", "5", "6"},
                  "EXCHANGE MEDIUM from Element Address 4096 to 4100 and 4101 Failed: the source");
    // Slot 1 is full and slot 5 empty, so this transfer passes the tool's own checks. Only the
    // fault on command A5, the move, brings a refusal from the device with its sense data.
    ASSERT_EQ(on("lib.json", {"sim", "fault", "fail:A5:05/3B/0E"}).exitCode, 0);
    expectRefused({"transfer", "1", "5"},
                  "chgr: MOVE MEDIUM from Element Address 4096 to 4100 Failed: the source element is empty; pick a full");
    // The rule is still in force, so the same move fails again. This run checks the content of the
    // sense lines, of which expectRefused() looks only at the beginning.
    Outcome r = on("lib.json", {"transfer", "1", "5"});
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Error Code=70 (Current)\n")) << r.err;
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Sense Key=Illegal Request\n"));
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Additional Sense Code = 3B\n"));
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Additional Sense Qualifier = 0E\n"));
}

TEST_F(MtxCommandsTest, NotReadyIsReportedAsAmandaLooksForIt) {
    ASSERT_EQ(on("lib.json", {"sim", "fault", "fail:A5:02/04/00"}).exitCode, 0);
    // One rule serves all three commands, and since nothing moves, slot 1 stays full for the next.
    // With drive 0 empty, next picks the first full slot, so it sends the same addresses as load
    // 1: 4096 to 256.
    for (const auto& [args, line] :
         {std::pair{std::vector<std::string>{"transfer", "1", "5"}, "MOVE MEDIUM from Element Address 4096 to 4100"},
          std::pair{std::vector<std::string>{"load", "1"}, "MOVE MEDIUM from Element Address 4096 to 256"},
          std::pair{std::vector<std::string>{"next"}, "MOVE MEDIUM from Element Address 4096 to 256"}}) {
        Outcome r = on("lib.json", args);
        EXPECT_EQ(r.exitCode, 1);
        // The "Loading media" line may appear only after the move has succeeded; a script that
        // reads it sooner would take the load as done.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(has(r.err, "mtx: Request Sense: Sense Key=Not Ready\n")) << r.err;
        EXPECT_EQ(lines(r.err).back().rfind("chgr: " + std::string(line) + " Failed: the library is not ready", 0), 0u)
            << r.err;
    }
}

TEST_F(MtxCommandsTest, AnOfflineLibrarySaysSoWithItsSense) {
    ASSERT_EQ(on("lib.json", {"sim", "fault", "offline"}).exitCode, 0);
    Outcome r = on("lib.json", {"status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // ASC 04h with ASCQ 12h is the SCSI code for a unit that is not ready because it is offline.
    // The tool's last line must say this in words, not just "not ready".
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Additional Sense Code = 04\n")) << r.err;
    EXPECT_TRUE(has(r.err, "mtx: Request Sense: Additional Sense Qualifier = 12\n")) << r.err;
    EXPECT_TRUE(has(lines(r.err).back(), "status: the library is offline; put it online")) << r.err;
}

TEST_F(MtxCommandsTest, AShortAnswerFailsInsteadOfShowingEmptyElements) {
    // 40 bytes hold the report headers and part of one descriptor; the rest
    // would read as zeros.
    ASSERT_EQ(on("lib.json", {"sim", "fault", "truncate:40"}).exitCode, 0);
    for (const char* command : {"status", "elements"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command};
        // elements needs a type after it, while status stands alone.
        if (args[0] == "elements") args.push_back("slot");
        Outcome r = on("lib.json", args);
        EXPECT_EQ(r.exitCode, 1);
        // Nothing may be printed from the part that did arrive, since a script could take a
        // partial list for the whole library.
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(has(r.err, "elements (a short transfer); check the connection or the library, then retry"))
            << r.err;
    }
    // The 6 are the slots that were asked for; the ports and drives are not counted.
    EXPECT_TRUE(has(on("lib.json", {"elements", "slot"}).err, "the library answered 1 of 6 elements"));
}

TEST_F(MtxCommandsTest, WhatTheLibraryLacksIsNamed) {
    // With this rule the library refuses a request that asks for labels. The advice repeats the
    // user's own command with its arguments, so it can be typed as shown.
    ASSERT_EQ(on("lib.json", {"sim", "fault", "refuse-voltag"}).exitCode, 0);
    expectRefused({"status"}, "; if the library cannot report labels, try chgr nobarcode status");
    expectRefused({"elements", "slot", "1"}, "try chgr nobarcode elements slot 1");
    // The rule still holds, so this shows that the advice works: without labels the same status
    // succeeds.
    EXPECT_EQ(on("lib.json", {"nobarcode", "status"}).exitCode, 0);
    // A library without a picker, from a hand-written state file.
    auto doc = nlohmann::json::parse(state());
    // The count is changed in the file because sim layout refuses to leave a library without a
    // transport.
    doc["layout"]["transport"]["count"] = 0;
    writeFile(dir() / "lib.json", doc.dump());
    expectRefused({"transfer", "1", "5"}, "transfer 1 5: the library has no medium transport");
}

TEST_F(MtxCommandsTest, TransferExchangeAndPositionMoveWhatStatusShows) {
    ASSERT_EQ(on("lib.json", {"transfer", "1", "5"}).exitCode, 0);
    std::string s = status();
    // The line break right after "Empty" makes sure that no label is left on the slot.
    EXPECT_TRUE(has(s, "      Storage Element 1:Empty\n"));
    EXPECT_TRUE(has(s, "      Storage Element 5:Full :VolumeTag=TAPE001"));

    // With two elements the exchange is a plain swap: the cartridge of slot 3 goes back to slot 2.
    Outcome swap = on("lib.json", {"exchange", "2", "3"});
    ASSERT_EQ(swap.exitCode, 0) << swap.err;
    s = status();
    EXPECT_TRUE(has(s, "      Storage Element 2:Full :VolumeTag=TAPE003"));
    EXPECT_TRUE(has(s, "      Storage Element 3:Full :VolumeTag=TAPE002"));

    // position moves the transport only. It follows a real move here to show that both work in one
    // run.
    Outcome toPort = on("lib.json", {"transfer", "4", "7", "position", "2"});
    ASSERT_EQ(toPort.exitCode, 0) << toPort.err;
    EXPECT_TRUE(has(status(), "      Storage Element 7 IMPORT/EXPORT:Full :VolumeTag=TAPE004"));
}

// first/last take the lowest/highest slot itself, full or not;
// next/previous the next full slot, unloading first even at the end.
TEST_F(MtxCommandsTest, FirstNextPreviousLastMoveAsMtxDoes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string lastErr;  // "" for none
        std::string drive;    // drive 0's status line afterwards
    };
    const std::string empty = "Data Transfer Element 0:Empty";
    // Slot and tape are separate because a cartridge may sit in a slot other than its first: after
    // the transfer from 4 to 6, TAPE004 is loaded from slot 6. The label is built for tapes 1 to 9
    // only.
    const auto loaded = [](int slot, int tape) {
        return "Data Transfer Element 0:Full (Storage Element " + std::to_string(slot) +
               " Loaded):VolumeTag = TAPE00" + std::to_string(tape);
    };
    // Each row starts from the state the row before it left, so rows cannot be reordered or
    // removed alone. The last one, for example, goes back from slot 6 to slot 3 because slot 4 was
    // emptied two rows earlier and slot 5 was never filled.
    const Case walk[] = {
        {{"first"}, 0, "Loading media from Storage Element 1 into drive 0...done\n", "", loaded(1, 1)},
        // The drive holds the first slot's cartridge already: nothing moves.
        {{"first", "0"}, 0, "Drive 0 already holds the cartridge of Storage Element 1...done\n", "", loaded(1, 1)},
        // Nothing comes before the first slot: mtx leaves the drive loaded.
        {{"previous"}, 1, "", "chgr: No More Media; there is no full slot before Storage Element 1", loaded(1, 1)},
        {{"next"}, 0,
         "Unloading drive 0 into Storage Element 1...done\nLoading media from Storage Element 2 into drive 0...done\n",
         "", loaded(2, 2)},
        // Slot 6, the last, is empty: the drive is unloaded, then the load fails.
        {{"last"}, 1, "Unloading drive 0 into Storage Element 2...done\n",
         "chgr: Source Element Address 4101 is Empty; Storage Element 6 holds no cartridge", empty},
        // From an empty drive, previous takes the last full slot.
        {{"previous"}, 0, "Loading media from Storage Element 4 into drive 0...done\n", "", loaded(4, 4)},
        // No full slot after 4 (5 and 6 are empty, ports are not part of the round).
        {{"next"}, 1, "Unloading drive 0 into Storage Element 4...done\n",
         "chgr: No More Media; there is no full slot after Storage Element 4", empty},
        {{"last"}, 1, "", "chgr: Source Element Address 4101 is Empty", empty},
        {{"transfer", "4", "6"}, 0, "", "", empty},
        {{"last"}, 0, "Loading media from Storage Element 6 into drive 0...done\n", "", loaded(6, 4)},
        {{"previous"}, 0,
         "Unloading drive 0 into Storage Element 6...done\nLoading media from Storage Element 3 into drive 0...done\n",
         "", loaded(3, 3)},
    };
    for (const Case& c : walk) {
        SCOPED_TRACE(c.args.front() + " -> " + c.drive);
        Outcome r = on("lib.json", c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A failing step gives exactly one line and a successful one gives none.
        EXPECT_EQ(lines(r.err).size(), c.lastErr.empty() ? 0u : 1u) << r.err;
        if (!c.lastErr.empty()) {
            // Only the start is compared, so a row may give a shortened message.
            EXPECT_EQ(r.err.rfind(c.lastErr, 0), 0u) << r.err;
        }
        // For an empty drive the line must end right after "Empty". A loaded drive is matched
        // without the line end.
        EXPECT_TRUE(has(status(), c.drive + (c.drive == empty ? "\n" : ""))) << status();
    }
}

TEST_F(MtxCommandsTest, UnloadGoesToTheFirstEmptySlotWhenItsOwnHasBeenFilled) {
    // TAPE002 is moved into slot 1 while TAPE001, from slot 1, is in the drive.
    Outcome r = on("lib.json", {"load", "1", "transfer", "2", "1", "unload", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Slot 1, where TAPE001 came from, now holds TAPE002. The transfer emptied slot 2, which makes
    // it the first free slot, so the two cartridges end up swapped.
    EXPECT_TRUE(has(r.out, "Unloading drive 0 into Storage Element 2...done\n")) << r.out;
    EXPECT_TRUE(has(r.out, "      Storage Element 2:Full :VolumeTag=TAPE001")) << r.out;
    EXPECT_TRUE(has(r.out, "      Storage Element 1:Full :VolumeTag=TAPE002")) << r.out;
    // With every slot full there is nowhere to go: one line, nothing moves.
    createLibrary("full.json", {"--slots", "2", "--drives", "1", "--ie", "1", "--fill", "2"});
    // Slot 1 is emptied by the load and filled again from port 3 with a new cartridge, so both
    // slots are full while the drive holds the third. The port is free again, but unload looks for
    // a place among the slots only.
    Outcome filled = on("full.json", {"load", "1", "sim", "import", "3", "NEW001", "transfer", "3", "1"});
    ASSERT_EQ(filled.exitCode, 0) << filled.err;
    Outcome nowhere = on("full.json", {"unload"});
    EXPECT_EQ(nowhere.exitCode, 1);
    // The complete error text is compared, including its line end, so a second line would fail as
    // well.
    EXPECT_EQ(nowhere.err, "chgr: unload: Storage Element 1, where the cartridge came from, is full, and so is every "
                           "other slot; make room with chgr transfer, then unload\n");
}

TEST_F(MtxCommandsTest, ADriveThatDoesNotKnowItsSourceSaysSo) {
    // A cartridge put into drive 0 (device address 0x100) by hand, with no
    // source element recorded.
    auto doc = nlohmann::json::parse(state());
    // The entry has a place and a label but no source, unlike one that a load has put into a
    // drive.
    doc["cartridges"].push_back({{"at", 0x100}, {"label", "ODD001"}});
    writeFile(dir() / "lib.json", doc.dump());
    std::string s = status();
    EXPECT_TRUE(has(s, "Data Transfer Element 0:Full (Unknown Storage Element Loaded):VolumeTag = ODD001")) << s;
    // Without a recorded source, unload asks for a slot and does not pick the first empty one,
    // although slots 5 and 6 are free.
    expectRefused({"unload"}, "unload: drive 0 does not know which slot its cartridge came from; name one");
    expectRefused({"load", "1"}, "chgr: Drive 0 Full (Unknown Storage Element loaded); unload it first into an "
                                 "empty slot with chgr unload SLOT 0");
    // Naming the slot is enough; the drive still defaults to 0.
    Outcome r = on("lib.json", {"unload", "6"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Unloading drive 0 into Storage Element 6...done\n");
}

TEST_F(MtxCommandsTest, ADriveKeepsItsSourceWhenAnotherCartridgeLeavesTheSameSlot) {
    // No ports and only two cartridges, so slots 3 to 6 are free for TAPE002 to pass on to.
    createLibrary("two.json", {"--slots", "6", "--drives", "1", "--ie", "0", "--fill", "2"});
    // TAPE001 leaves slot 1 for the drive; TAPE002 passes through slot 1 to slot 3.
    Outcome r = on("two.json", {"load", "1", "transfer", "2", "1", "transfer", "1", "3", "status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The source belongs to the cartridge in the drive. If a move out of slot 1 cleared every
    // record that names slot 1, the drive would show an unknown source here.
    EXPECT_TRUE(has(r.out, "Data Transfer Element 0:Full (Storage Element 1 Loaded):VolumeTag = TAPE001")) << r.out;
    Outcome unload = on("two.json", {"unload"});
    ASSERT_EQ(unload.exitCode, 0) << unload.err;
    // TAPE002 has moved on to slot 3, so slot 1 is free again and the unload goes home, not to the
    // first empty slot by search.
    EXPECT_EQ(unload.out, "Unloading drive 0 into Storage Element 1...done\n");
}

// mtx's modifiers as scripts pass them: the ones that change nothing here
// are accepted, the ones chgr cannot honour are refused before anything runs.
TEST_F(MtxCommandsTest, MtxModifiersAreAcceptedOrRefusedInOneLine) {
    // This output is the standard that the runs with modifiers are compared with.
    Outcome plain = on("lib.json", {"status"});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"noattach", "status"}, {"altres", "status"}, {"eepos", "0", "status"},
          {"altres", "nobarcode", "noattach", "status"}}) {
        SCOPED_TRACE(args.front());
        Outcome r = on("lib.json", args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Only the four-word case contains nobarcode, which leaves the labels out, so its output
        // may differ from the plain status.
        if (args.size() < 4) {
            EXPECT_EQ(r.out, plain.out);
        }
    }
    // eepos with 0 must also let a real move through, not just a status.
    Outcome moved = on("lib.json", {"eepos", "0", "transfer", "1", "7"});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    // Apart from the lone eepos, these commands could be carried out without their modifier: slots
    // 2 and 3 are full, drive 0 and port 8 are empty. The refusal therefore comes from the
    // modifier alone.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"eepos", "1", "transfer", "2", "8"}, "the changer's move request has no field for the import/export"},
        {{"eepos"}, "eepos needs a number"},
        {{"invert", "load", "2"}, "invert: chgr cannot turn a cartridge over"},
        {{"invert2", "exchange", "2", "3"}, "invert2: chgr cannot turn a cartridge over"},
    };
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(args.front());
        expectRefused(args, message);
    }
}

TEST_F(MtxCommandsTest, VersionPrintsTheVersionWithoutALibrary) {
    for (const char* word : {"--version", "version"}) {
        SCOPED_TRACE(word);
        // Called through chgr() and not on(), so no library is named, and the two environment
        // variables that could lead to a state directory are given no value.
        Outcome r = chgr({word}, {{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.rfind("chgr version ", 0), 0u) << r.out;
        EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// A cartridge named by its label wherever a slot holds the cartridge to act on.
TEST_F(MtxCommandsTest, ALabelNamesTheSlotThatHoldsTheCartridge) {
    // The label stands in for the slot number only; the drive is still given by its number.
    Outcome load = on("lib.json", {"load", "TAPE003", "1"});
    ASSERT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.out, "Loading media from Storage Element 3 into drive 1...done\n");
    // A label has to be looked up when its command runs, not when the line is read. The transfer
    // puts TAPE002 into port 7, so the exchange must find it there; looked up beforehand it would
    // point to slot 2, which is empty by then.
    Outcome moves = on("lib.json", {"transfer", "TAPE002", "7", "exchange", "TAPE001", "TAPE002", "position", "TAPE004"});
    ASSERT_EQ(moves.exitCode, 0) << moves.err;
    std::string s = status();
    EXPECT_TRUE(has(s, "      Storage Element 1:Full :VolumeTag=TAPE002")) << s;
    EXPECT_TRUE(has(s, "      Storage Element 7 IMPORT/EXPORT:Full :VolumeTag=TAPE001")) << s;
    // Labels that start with digits are labels too; only all digits is a number.
    auto doc = nlohmann::json::parse(state());
    // Address 4100 is slot 5, which is still empty at this point.
    doc["cartridges"].push_back({{"at", 4100}, {"label", "000123L8"}});
    writeFile(dir() / "lib.json", doc.dump());
    // If leading digits were read as a number, this would ask for slot 123, which does not exist.
    Outcome digits = on("lib.json", {"load", "000123L8"});
    ASSERT_EQ(digits.exitCode, 0) << digits.err;
    EXPECT_EQ(digits.out, "Loading media from Storage Element 5 into drive 0...done\n");

    // TAPE003 has been in drive 1 since the first load of this test, so its message can say where
    // it is instead of calling it unknown.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"load", "NOSUCH"}, "chgr: load NOSUCH: no cartridge in the slots or ports is labelled 'NOSUCH'; name a slot"},
        {{"load", "TAPE003"}, "the cartridge labelled 'TAPE003' is in drive 1, not in a slot"},
        {{"load", "tape001"}, "no cartridge in the slots or ports is labelled 'tape001'"},  // labels are exact
    };
    for (const auto& [args, message] : refused) {
        SCOPED_TRACE(args[1]);
        expectRefused(args, message);
        // Run again because expectRefused() would also accept sense lines, and a label that is not
        // found needs exactly one line.
        EXPECT_EQ(lines(on("lib.json", args).err).size(), 1u);
    }
}

TEST_F(MtxCommandsTest, InventoryAndNobarcodeInventorySucceed) {
    // The modifier comes between the two commands, so one run covers an inventory with labels and
    // one without.
    Outcome r = on("lib.json", {"inventory", "nobarcode", "inventory"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no progress into a file
}

}  // namespace
}  // namespace chgr_test

namespace chgr_test {
namespace {

// A library that stops answering at the very command that moves something,
// its connection gone or the command left unanswered until the timeout:
// the outcome is unknown, and the line says so instead of "Failed".
TEST_F(MtxCommandsTest, AMoveLeftUnansweredHasAnUnknownOutcome) {
    struct Case {
        std::vector<std::string> command;
        const char* sent;  // the command whose answer is lost, with its addresses
    };
    // Each command can be carried out once TAPE002 is in drive 1, as the loop arranges, so only
    // the lost answer can make it fail. Drive 1 is 257 and slot 2 is 4097.
    const Case cases[] = {
        {{"load", "1", "0"}, "MOVE MEDIUM from element address 4096 to 256"},
        {{"unload", "2", "1"}, "MOVE MEDIUM from element address 257 to 4097"},
        {{"transfer", "3", "5"}, "MOVE MEDIUM from element address 4098 to 4100"},
        {{"exchange", "3", "4"}, "EXCHANGE MEDIUM from element address 4098 to 4099"},
        {{"position", "4"}, "POSITION TO ELEMENT at element address 4099"},
    };
    // Both rules end in a colon and take the number of commands that are still answered before the
    // library goes quiet.
    const std::pair<const char*, const char*> losses[] = {
        {"unreachable-after:", "(the library cannot be reached)"},
        {"silent-after:", "(the library did not answer in time)"},
    };
    for (const auto& [rule, reason] : losses) {
        for (const Case& c : cases) {
            SCOPED_TRACE(rule + c.command.front());
            // Every round needs a fresh library without the fault of the last one; --force allows
            // the file from the previous round to be replaced.
            createLibrary("lost.json", {"--slots", "6", "--drives", "2", "--ie", "2", "--fill", "4", "--force"});
            ASSERT_EQ(on("lost.json", {"load", "2", "1"}).exitCode, 0);
            // The commands of a run before its move, counted from the trace.
            std::vector<std::string> traced{"--trace"};
            // The run is traced without a fault first, so the number of commands before the move
            // is measured and not written into the test.
            traced.insert(traced.end(), c.command.begin(), c.command.end());
            // The trial run really moves the cartridge. The saved text is put back afterwards so
            // that the real run starts from the same state.
            const std::string copy = readFile(dir() / "lost.json");
            const Outcome dry = on("lost.json", traced);
            ASSERT_EQ(dry.exitCode, 0) << dry.err;
            writeFile(dir() / "lost.json", copy);
            int before = 0;
            for (const std::string& line : lines(dry.err)) {
                // Only trace lines with this beginning stand for a command that was sent; other
                // lines must not be counted.
                if (line.find("chgr: trace:   > ") != 0) continue;
                // The move itself is not counted. If two commands came before it, the rule would
                // end in 2 and the third command, the move, would lose its answer.
                if (has(line, "MOVE MEDIUM") || has(line, "EXCHANGE MEDIUM") || has(line, "POSITION TO ELEMENT")) break;
                ++before;
            }
            // A count too low would lose an earlier answer, with nothing moved yet, and one too
            // high would let the move finish. Either way the message under test would not appear.
            ASSERT_EQ(on("lost.json", {"sim", "fault", rule + std::to_string(before)}).exitCode, 0);

            const Outcome r = on("lost.json", c.command);
            EXPECT_EQ(r.exitCode, 1);
            // No success line may appear, since the tool cannot know whether the cartridge
            // arrived.
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
            const std::string line = lines(r.err).front();
            EXPECT_TRUE(has(line, std::string(c.sent) + " was sent, but its answer was lost " + reason +
                                      ": the library may have moved it; check with chgr status before retrying"))
                << line;
            // "Failed" would tell a script that nothing has moved, and a blind retry could then
            // start from a wrong picture of the library.
            EXPECT_FALSE(has(line, "Failed")) << line;
        }
    }
}

}  // namespace
}  // namespace chgr_test

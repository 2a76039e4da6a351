// Processing instances of the stand-in through the binding: creation with the ready wait, audio
// through a reader and a writer, metadata, clients, presets, web servers and shut-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "main_log_capture.h"
#include "platform/loopback_socket.h"
#include "platform/utf8_path.h"
#include "procloader/procloader.h"
#include "standin.h"
#include "temp_folder.h"
#include "free_port.h"

namespace procloader {
namespace {

using testing::HandleText;

class Instances : public ::testing::Test {
  protected:
    void SetUp() override { Use(testing::StandinStem()); }
    void TearDown() override {
        // These switches belong to the library and not to the fixture, so they are put back for
        // the next test. The null checks matter because TearDown also runs after a SetUp that
        // failed to load anything.
        if (veldor_.control) veldor_.control->Set("ready_delay_ms", "0");
        if (veldor_.control) veldor_.control->Set("metadata_odd", "0");
        if (veldor_.control) veldor_.control->Set("json_null", "0");
    }

    // Replaces both the library and the parameters, so a test can switch to a variant halfway.
    // Parameters made for one library must not be used with another.
    void Use(const std::string& stem) {
        veldor_ = testing::LoadStandin(stem);
        ASSERT_TRUE(veldor_.process);
        veldor_.control->Set("ready_delay_ms", "0");
        Result<std::shared_ptr<Parameters>> params = veldor_.process->NewParameters();
        ASSERT_TRUE(params);
        params_ = params.take();
        params_->Set("VELDOR_PLUGINS", "");  // the instance hosts no plug-in: it negates its input
    }

    Result<std::unique_ptr<Instance>> Create(std::uint32_t frames = 64) {
        return veldor_.process->CreateInstance2("", "", "", "", params_,
                                                platform::utf8FromPath(folder_.path()), 0, frames);
    }

    // Members are destroyed in reverse order: the parameters first, while the library record is
    // still held, then the library, and the folder last.
    testing_support::TempFolder folder_{"quiral-procloader-instance"};
    testing::Loaded veldor_;
    std::shared_ptr<Parameters> params_;
};

// The ready wait is 3 s, or 20 s for an instance in file mode.
TEST_F(Instances, CreationWaitsForTheUpdateLoop) {
    struct Case {
        std::string fileMode;
        std::string wait;
    };
    for (const Case& c : {Case{"", "3000"}, Case{"1", "20000"}}) {
        params_->Set("FILE_MODE", c.fileMode);
        // Leaves only this round's calls in the journal, since both cases run against the same
        // library.
        veldor_.control->ClearJournal();
        Result<std::unique_ptr<Instance>> made = Create();
        ASSERT_TRUE(made) << made.error().text();
        const std::string inst = HandleText(made.value()->Native());
        EXPECT_EQ(veldor_.control->Lines({"WaitUpdateThreadReady"}),
                  std::vector<std::string>{"WaitUpdateThreadReady " + inst + " " + c.wait});
        made.value()->Close();
        // The second Close must add nothing: the journal is expected to hold one stop and one
        // exit.
        made.value()->Close();
        EXPECT_EQ(veldor_.control->Lines({"StopUpdateThread", "ExitProcess"}),
                  (std::vector<std::string>{"StopUpdateThread " + inst, "ExitProcess " + inst}));
    }
}

// A library that is never ready is told to terminate, then stopped and freed.
TEST_F(Instances, ATimedOutInstanceIsTerminatedAndClosed) {
    veldor_.control->Set("ready_delay_ms", "-1");
    veldor_.control->ClearJournal();
    Result<std::unique_ptr<Instance>> made = Create();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), kTimeoutText);
    const std::vector<std::string> lines = veldor_.control->Lines(
        {"WaitUpdateThreadReady", "TerminateProcess", "StopUpdateThread", "ExitProcess"});
    // Guards the lines[1] access below. Creation failed, so there is no instance to ask for its
    // handle, and it is cut out of the TerminateProcess line instead.
    ASSERT_EQ(lines.size(), 4u);
    const std::string inst = lines[1].substr(std::string("TerminateProcess ").size());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"WaitUpdateThreadReady " + inst + " 3000", "TerminateProcess " + inst,
                                        "StopUpdateThread " + inst, "ExitProcess " + inst}));
}

TEST_F(Instances, FramesPerChunk) {
    // InitProcess3 takes the size asked for.
    Result<std::unique_ptr<Instance>> wide = Create(128);
    ASSERT_TRUE(wide) << wide.error().text();
    EXPECT_EQ(wide.value()->GetChunkFrames(), 128u);
    // The buffer holds two floats for each frame: 128 frames make 256 floats.
    EXPECT_EQ(wide.value()->BufferInFloats().size(), 256u);
    wide.value()->Close();

    // Without it, only the library's own size.
    Use(testing::VariantStem("without_InitProcess3"));
    // The variant cannot be given a size, so asking for 128 fails. CreateInstance takes no size
    // and reports the library's own 64.
    EXPECT_EQ(Create(128).error().text(), kUnsupportedFramesText);
    Result<std::unique_ptr<Instance>> own = veldor_.process->CreateInstance("", "", "", "", params_, "", 0);
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_EQ(own.value()->GetChunkFrames(), 64u);
}

// Hands out its bytes in pieces of at most `piece`, then reports the end.
class PieceReader final : public Reader {
  public:
    PieceReader(std::vector<std::byte> data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    Outcome Read(std::span<std::byte> buffer) override {
        // The smallest of the room in the buffer, the piece size and what is left, so at_ cannot
        // pass the end of the data.
        const std::size_t n = std::min({buffer.size(), piece_, data_.size() - at_});
        if (n > 0) std::memcpy(buffer.data(), data_.data() + at_, n);  // an empty source has no data()
        at_ += n;
        // The end is reported together with the last bytes, not in a later empty read, so the code
        // under test must use the bytes before it acts on the error. An empty source reports the
        // end at once with 0 bytes.
        return {n, at_ == data_.size() ? Error::of("EOF") : Error()};
    }

  private:
    std::vector<std::byte> data_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

// Keeps each Write as its own entry, so a test can check the number and size of the writes as well
// as their contents.
class CollectingWriter final : public Writer {
  public:
    Error Write(std::span<const std::byte> data) override {
        chunks.emplace_back(data.begin(), data.end());
        return Error();
    }
    std::vector<std::vector<std::byte>> chunks;
};

// The byte count must be a multiple of sizeof(float), as the copy uses the full count; the caller
// checks the chunk size first.
std::vector<float> FloatsOf(const std::vector<std::byte>& bytes) {
    std::vector<float> floats(bytes.size() / sizeof(float));
    std::memcpy(floats.data(), bytes.data(), bytes.size());
    return floats;
}

// Two and a half chunks: three whole chunks out, the last one's missing half silent (not the
// previous chunk's samples again).
TEST_F(Instances, AudioFromAReaderToAWriter) {
    Result<std::unique_ptr<Instance>> made = Create();
    ASSERT_TRUE(made);
    Instance& inst = *made.value();
    const std::size_t chunkFloats = inst.BufferInFloats().size();
    ASSERT_EQ(chunkFloats, 128u);
    // 128 * 5 / 2 = 320 floats, which is two chunks of 128 and one half chunk of 64.
    std::vector<float> input(chunkFloats * 5 / 2);
    // No sample is zero, so real output cannot be mistaken for silence, and each sample differs,
    // so a shifted or repeated one shows. Dividing by a power of two keeps the values exact, which
    // allows the plain equality check below.
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = float(i + 1) / 1024.0f;
    std::vector<std::byte> bytes(input.size() * sizeof(float));
    std::memcpy(bytes.data(), input.data(), bytes.size());

    // A chunk is 128 * 4 = 512 bytes, which pieces of 100 cannot fill evenly, so the instance has
    // to join several reads.
    PieceReader reader(bytes, 100);  // pieces that do not divide a chunk
    CollectingWriter writer;
    inst.ProcessAudio(reader, writer);
    ASSERT_EQ(writer.chunks.size(), 3u);
    std::vector<float> output;
    for (const auto& chunk : writer.chunks) {
        ASSERT_EQ(chunk.size(), chunkFloats * sizeof(float));
        const std::vector<float> floats = FloatsOf(chunk);
        output.insert(output.end(), floats.begin(), floats.end());
    }
    // The output has 3 * 128 = 384 floats: the first 320 are the negated input and the last 64
    // must be 0.
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ(output[i], i < input.size() ? -input[i] : 0.0f) << i;

    // Nothing to read: nothing written.
    PieceReader none({}, 100);
    CollectingWriter nothing;
    inst.ProcessAudio(none, nothing);
    EXPECT_TRUE(nothing.chunks.empty());
}

TEST_F(Instances, MetadataListsAndTheirOddEnd) {
    params_->AddInitialMetadata("title", "Morning \xC3\xBC");
    Result<std::unique_ptr<Instance>> made = Create();
    ASSERT_TRUE(made);
    Instance& inst = *made.value();
    EXPECT_FALSE(inst.SetMetadata("artist", "A"));
    // One pair comes from the parameters before creation and one was set on the running instance;
    // both must be listed. The title also checks that non-ASCII text comes back unchanged.
    const std::map<std::string, std::string> pairs = {{"artist", "A"}, {"title", "Morning \xC3\xBC"}};
    EXPECT_EQ(inst.GetMetadataInfos(), pairs);

    // A key left without a value: logged, dropped, the pairs before it kept.
    auto log = testing_support::MainLogCapture::Install();
    // Set after the log capture is in place, so that the one warning is caught. The pairs must be
    // the same as before, and a second message would fail the test.
    veldor_.control->Set("metadata_odd", "1");
    EXPECT_EQ(inst.GetMetadataInfos(), pairs);
    EXPECT_EQ(log->TakeTexts(), std::vector<std::string>{"2 GetMetadataInfos returned key without value"});
}

TEST_F(Instances, ClientsStateAndPresetChanges) {
    Result<std::unique_ptr<Instance>> made = Create();
    ASSERT_TRUE(made);
    Instance& inst = *made.value();
    Result<std::unique_ptr<Client>> client = inst.NewClient();
    ASSERT_TRUE(client);
    const auto [answer, changed] = client.value()->ProcessJSONString(R"({"set":{"processorname":"Studio"}})");
    EXPECT_NE(answer, "");
    EXPECT_TRUE(changed);
    // Makes the library answer with null, which must reach the caller as an empty text and "not
    // changed".
    veldor_.control->Set("json_null", "1");
    EXPECT_EQ(client.value()->ProcessJSONString(R"({"get":{"processorname":null}})"),
              (std::pair<std::string, bool>{"", false}));
    client.value()->Close();
    client.value()->Close();

    EXPECT_FALSE(inst.SaveState());
    EXPECT_TRUE(inst.Terminate());
    // Drops the lines of the two client closes, so the list below holds only the change notice;
    // another DeleteClient from here on would fail the test.
    veldor_.control->ClearJournal();
    // The name goes to the library as UTF-16. Its last character takes four bytes in UTF-8 and so
    // a surrogate pair in UTF-16, which a conversion working one unit at a time would break.
    EXPECT_FALSE(inst.PresetManager_InformChange("Preset \xC3\xBC \xF0\x9F\x8E\xB5", 2));
    EXPECT_EQ(veldor_.control->Lines({"PresetManager_InformChange", "DeleteClient"}),
              std::vector<std::string>{"PresetManager_InformChange " + HandleText(inst.Native()) +
                                       " \"Preset \xC3\xBC \xF0\x9F\x8E\xB5\" 2"});
}

// Close stops each server of the instance once (2 s each) before it stops the update loop; a
// server stopped before leaves the instance's list.
TEST_F(Instances, CloseStopsTheServersFirst) {
    Result<std::unique_ptr<Instance>> made = Create();
    ASSERT_TRUE(made);
    Instance& inst = *made.value();
    std::vector<std::shared_ptr<WebServer>> servers;
    for (int i = 0; i < 4; ++i) {
        Result<std::shared_ptr<WebServer>> server = inst.Webserver(testing_support::FreePort(), 0);
        ASSERT_TRUE(server) << server.error().text();
        servers.push_back(server.take());
    }
    EXPECT_EQ(servers[0]->Status(), (std::pair<bool, bool>{true, false}));
    // Stopping this one early sets up the later check: Close must then stop three servers, not
    // four.
    ASSERT_FALSE(servers[0]->Stop(std::chrono::milliseconds(1500)));
    EXPECT_EQ(servers[0]->Status(), (std::pair<bool, bool>{false, false}));

    // A server of no instance.
    Result<std::shared_ptr<WebServer>> free =
        veldor_.process->Webserver(testing_support::FreePort(), 0, "127.0.0.1", 0, *params_);
    ASSERT_TRUE(free) << free.error().text();
    ASSERT_FALSE(free.value()->Stop(std::chrono::seconds(1)));
    // The address is from a range reserved for documentation, so a server is not expected to be
    // able to listen there and the start must fail.
    EXPECT_EQ(
        veldor_.process->Webserver(testing_support::FreePort(), 0, "192.0.2.1", 0, *params_).error().text(),
        kFailedText);

    veldor_.control->ClearJournal();
    inst.Close();
    std::vector<std::string> stops = veldor_.control->Lines({"Webserver_Stop", "StopUpdateThread"});
    // Three servers still running plus one StopUpdateThread. The check also protects the fixed
    // indexes used below.
    ASSERT_EQ(stops.size(), 4u);
    EXPECT_EQ(stops.back().rfind("StopUpdateThread ", 0), 0u);
    // Looks at servers[1] to servers[3], as servers[0] was stopped by hand. The last word of each
    // line is the wait in milliseconds.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stops[i].rfind("Webserver_Stop - ", 0), 0u) << stops[i];
        EXPECT_EQ(stops[i].substr(stops[i].rfind(' ')), " 2000") << stops[i];
        EXPECT_EQ(servers[i + 1]->Status(), (std::pair<bool, bool>{false, false}));
    }
    // std::unique only drops equal neighbours, so the three stop lines are sorted first. An
    // unchanged end means that no two are equal, so no server was stopped twice. The order of the
    // stops among themselves is not checked.
    std::sort(stops.begin(), stops.begin() + 3);
    EXPECT_EQ(std::unique(stops.begin(), stops.begin() + 3), stops.begin() + 3);
}

}  // namespace
}  // namespace procloader

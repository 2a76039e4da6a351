/*
 * Runs the whole system once in a throwaway folder and records in an Outcome how far it got.
 * RunRoad asks MissingTools whether the road can run, then calls the steps of one Run in a fixed
 * order; a step leaves in the members what later ones need, such as the port, the node's name and
 * the sink's samples. A step fails by throwing, which skips the rest and becomes the outcome's
 * failure text. Finish then ends what still runs, and Settings restores the environment when the
 * Run is destroyed. The page is worked through a Node.js child that exchanges JSON lines.
 */
#include "system/road.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <optional>
#include <thread>
#include <utility>

#include "audioservice/configuration.h"
#include "audioservice/text.h"
#include "crypto/secret_key.h"
#include "frontend/embedder_config.h"
#include "platform/child_process.h"
#include "platform/devices_standin.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/event_log.h"
#include "platform/loopback_socket.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/utf8_path.h"
#include "road/service_road.h"
#include "svcctl/daemon_process.h"
#include "vdriver/control.h"

namespace systemroad {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(60);  // a failure guard, never a pacing
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kSlice = std::chrono::milliseconds(200);  // how soon a wait on the page sees an interrupt
// 3200 frames together, about 67 ms at 48000 Hz. KeepSinkAndRemove waits for this many beyond the
// input, so that its marked end reaches the sink too.
constexpr std::size_t kLagFrames = 64 + 3136;            // the service's chunk and the plug-in's delay
constexpr int kRate = 48000;
constexpr const char* kPageTitle = "QUIRAL VELDOR.NX (Driver Mode) - Administrator";
constexpr const char* kServiceName = "QUIRAL VELDOR.NX drv";
// Searched for anywhere in a line, since ReadEventLog puts the record's type and a space in front
// of the text.
constexpr const char* kStartLine = "VELDOR.NX Version ";
constexpr const char* kInstanceStopLine = "Instance stopping for ";
// The name the manager starts the service program by, beside itself.
const std::string kServiceProgramName =
    "VELDOR Virtual Audio Service" + std::string(platform::kProgramSuffix);

// A step that cannot go on: its text becomes the outcome's failure.
struct StepFailed {
    // The struct is no std::exception, so RunRoad needs a catch clause of its own for it.
    std::string what;
};

// The text is built before the check, so whatever an argument calls runs even when the condition
// holds and must be valid in both cases.
void Require(bool ok, const std::string& what) {
    if (!ok) throw StepFailed{what};
}

using service_road::Answers;
using service_road::FreePort;

// Gives the first PATH folder's entry of that name; it checks that the file exists, not that it
// can be executed. With "/a::/b" the pieces are 0 to 2, 3 to 3 and 4 to 6: the empty middle one is
// skipped, and the last one is reached because a missing colon counts as the end of the string.
std::optional<fs::path> OnPath(const std::string& name) {
    const std::string path = platform::getEnvironment("PATH").value_or("");
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t to = std::min(path.find(':', from), path.size());
        const fs::path candidate = fs::path(path.substr(from, to - from)) / name;
        if (to > from && fs::exists(candidate)) return candidate;
        from = to + 1;
    }
    return std::nullopt;
}

// Two channels, full scale 2^31, as the stand-in driver reads a file.
std::vector<std::int32_t> ReadStereo(const fs::path& file) {
    // libsndfile wants this structure zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
    Require(in != nullptr, "cannot read " + file.string());
    std::vector<std::int32_t> samples;
    // Another rate or channel count leaves the vector empty, so one check after the close reports
    // both a wrong format and a file without frames.
    if (info.samplerate == kRate && info.channels == 2 && info.frames > 0) {
        samples.resize(std::size_t(info.frames) * 2);
        // The header's frame count sized the buffer; it is now cut to the frames really read, so a
        // truncated file leaves no silent tail. Two values make a frame.
        samples.resize(std::size_t(sf_readf_int(in, samples.data(), info.frames)) * 2);
    }
    sf_close(in);
    Require(!samples.empty(), file.string() + " is no 48000 Hz stereo WAV file");
    return samples;
}

// The pointer's type follows the flag: interleaved 32-bit values when wide, 16-bit ones otherwise.
// The count is in frames, half the number of values. The sink is written wide so that its copy
// keeps the low bits.
void WriteWav(const fs::path& file, const void* samples, std::size_t frames, bool wide) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (wide ? SF_FORMAT_PCM_32 : SF_FORMAT_PCM_16);
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    Require(out != nullptr, "cannot write " + file.string());
    if (wide)
        sf_writef_int(out, static_cast<const int*>(samples), sf_count_t(frames));
    else
        sf_writef_short(out, static_cast<const short*>(samples), sf_count_t(frames));
    sf_close(out);
}

// A JSON request of the page driver: members of text or number values.
std::string Request(const std::string& op, const std::vector<std::pair<std::string, std::string>>& texts,
                    const std::vector<std::pair<std::string, std::int64_t>>& numbers = {}) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("op");
    w.String(op.c_str());
    for (const auto& [name, value] : texts) {
        w.Key(name.c_str());
        // The writer escapes quotes and control characters, so a line break inside a value cannot
        // end the request early, and JSON text can travel as a plain string value.
        w.String(value.c_str(), rapidjson::SizeType(value.size()));
    }
    for (const auto& [name, value] : numbers) {
        w.Key(name.c_str());
        w.Int64(value);
    }
    w.EndObject();
    // The line break ends the request; Page splits the answers at line breaks in the same way.
    return std::string(buffer.GetString()) + "\n";
}

// A member that is absent or no string reads as empty, so a caller that needs the value checks for
// that. The value must be an object, which Page has checked for its answers.
std::string Text(const rapidjson::Value& v, const char* name) {
    const auto it = v.FindMember(name);
    return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// An absent member or one that is no boolean counts as false, so an answer without "ok" is taken
// as a failure.
bool Flag(const rapidjson::Value& v, const char* name) {
    const auto it = v.FindMember(name);
    return it != v.MemberEnd() && it->value.IsBool() && it->value.GetBool();
}

// The settings the programs inherit, restored at the end.
class Settings {
  public:
    void Set(const std::string& name, const std::optional<std::string>& value) {
        // The old value is kept before the change; an empty optional records that the variable was
        // not set.
        kept_.emplace_back(name, platform::getEnvironment(name));
        platform::setEnvironment(name, value);
    }
    ~Settings() {
        // Backwards, so that a name set twice ends with its first kept value: going from A to B to
        // C keeps A and B, and restores B, then A.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
            platform::setEnvironment(it->first, it->second);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

// One run of the road: what it started, ended in reverse order by Finish.
class Run {
  public:
    // Options, stream and outcome are held by reference and must outlive the Run; RunRoad declares
    // the outcome before it for this reason.
    Run(const Options& options, std::ostream& out, Outcome& outcome)
        : o_(options), out_(out), outcome_(outcome) {}
    // Usually the second call, after RunRoad's own: handles already reset and flags already
    // cleared are passed over, so nothing is ended twice.
    ~Run() { Finish(); }

    void Prepare();
    void InstallService();
    void StartManager();
    void AddInstance();
    void MarkAndWatch();
    void KeepSinkAndRemove();
    void StopAll();
    void Detect();
    void Finish();

  private:
    // Flushed at once, so the heading is visible before a step that may wait for a minute.
    void Step(const std::string& text) { out_ << "=== " << text << std::endl; }
    // The pointer may be null when the caller has no signal to pass on. The waits call this, so an
    // interrupt leaves them by the same throw as a failed step.
    void CheckInterrupted() const {
        if (o_.interrupted && o_.interrupted->load()) throw StepFailed{"interrupted"};
    }
    template <typename Ready>
    bool Eventually(Ready ready, std::chrono::milliseconds patience = kPatience) const {
        // The condition is tried every 20 ms, for 60 s unless told otherwise. Running out of time
        // returns false, and the caller decides whether that ends the run; an interrupt throws out
        // of the wait.
        return service_road::Eventually(
            [&] {
                CheckInterrupted();
                return ready();
            },
            patience, kPoll);
    }
    platform::ProgramRun Program(const std::vector<std::string>& arguments);
    rapidjson::Document Page(const std::string& request, std::chrono::milliseconds limit = 2 * kPatience);
    void WriteBrowserWrapper(std::uint16_t debuggingPort);
    void SwitchOn();
    std::string Node() const;
    bool KeyExists() const;
    void ReadEventLog();
    void StopController();
    std::uint32_t ServiceState() const;  // 0 when the controller cannot say

    const Options& o_;
    std::ostream& out_;
    Outcome& outcome_;
    // Declared ahead of the process handles and so destroyed after them: the programs that Finish
    // runs still see the run's own root and addresses.
    Settings settings_;
    fs::path run_, install_, config_;
    std::vector<std::int32_t> input_;
    fs::path inputFile_;
    // Read from the embedder's configuration in Prepare and handed to ReadSink in Detect, so that
    // the detector looks for the mark with the same layer and key.
    std::int32_t layer_ = 0, key_ = 0;
    std::string channel_;
    std::uint16_t port_ = 0;
    std::unique_ptr<vdriver::DaemonProcess> vdriver_;
    std::optional<vdriver::Control> control_;
    std::unique_ptr<svcctl::DaemonProcess> controller_;
    std::optional<platform::ChildProcess> manager_, page_;
    std::optional<platform::ChannelWaker> waker_;
    // What the page driver has sent beyond the last answer taken; it must survive between calls of
    // Page.
    std::string pageBuffer_;
    // True while Finish still has to stop the service with "-K".
    bool serviceInstalled_ = false;
    std::string node_;  // the driver's name of the instance's device
    // Frames already in the sink when the input was set as source; the input cannot start before
    // this one.
    std::size_t sinkAtSource_ = 0;
    fs::path storage_;
    std::vector<std::int32_t> sink_;
};

// Runs the service program to its end in the install folder and prints its exit code and output.
// It throws when the program could not be started; a nonzero exit code is left to the caller to
// judge.
platform::ProgramRun Run::Program(const std::vector<std::string>& arguments) {
    platform::ChildOptions options;
    options.captureOutput = true;
    options.workingFolder = platform::utf8FromPath(install_);
    const fs::path program = install_ / kServiceProgramName;
    platform::ProgramRun run = platform::runProgram(platform::utf8FromPath(program), arguments, options);
    std::string shown;
    for (const auto& a : arguments)
        shown += " " + a;
    out_ << "service program" << shown << ": exit code " << run.exitCode;
    if (!run.output.empty()) out_ << ", printed:\n" << run.output;
    out_ << std::endl;
    Require(run.error == 0,
            "the service program could not be started (error " + std::to_string(run.error) + ")");
    return run;
}

void Run::Prepare() {
    Require(!o_.outputFolder.empty(), "no output folder");
    fs::create_directories(o_.outputFolder);
    // The process id keeps two runs with one output folder apart. A folder left by an earlier
    // process with the same id is removed first, so the root is really fresh.
    run_ = fs::absolute(o_.outputFolder) / ("run-" + std::to_string(platform::currentProcessId()));
    fs::remove_all(run_);
    install_ = run_ / "install";
    for (const fs::path& folder : {run_ / "root" / "ProgramData", install_, run_ / "tmp", run_ / "config"})
        fs::create_directories(folder);
    // A root of the run's own for the registry, the event log, the machine's application data and
    // the controller; the user's folders below it too; no display, so no tray.
    settings_.Set(std::string(platform::systemRootSetting), platform::utf8FromPath(run_ / "root"));
    // The settings are made before a program is started, because a child takes over the
    // environment as it is at its start.
    settings_.Set("QUIRAL_ELEVATED", "1");
    settings_.Set("TMPDIR", platform::utf8FromPath(run_ / "tmp"));
    settings_.Set("XDG_RUNTIME_DIR", platform::utf8FromPath(run_ / "tmp"));
    settings_.Set("XDG_CONFIG_HOME", platform::utf8FromPath(run_ / "config"));
    settings_.Set("QUIRAL_BROWSER", platform::utf8FromPath(run_ / "browser.sh"));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        settings_.Set(name, std::nullopt);
    // The stored secrets' key file at its place on the fresh root: the service's first run makes it.
    settings_.Set(std::string(crypto::secretKeyFileSetting), std::nullopt);

    if (o_.input.empty()) {
        // The signal is written as 16-bit samples and then read back like a given file, so the
        // comparison uses exactly the samples in the file the device plays.
        const std::vector<std::int16_t> pcm = tools::MusicLike(o_.seconds, 2, 7);
        inputFile_ = fs::absolute(o_.outputFolder) / "demo_input.wav";
        WriteWav(inputFile_, pcm.data(), pcm.size() / 2, false);
    } else {
        // Made absolute because another process, the driver's daemon, is given this path.
        inputFile_ = fs::absolute(o_.input);
    }
    // Read before a daemon is started, so an unusable input ends the run early.
    input_ = ReadStereo(inputFile_);

    // The embedder's configuration, private, as the demo of the watermark path writes it.
    const fs::path config = run_ / "embedder";
    Require(platform::runProgram(platform::utf8FromPath(o_.programs.embedDemo),
                                 std::vector<std::string>{"--write-config", platform::utf8FromPath(config)})
                    .exitCode == 0,
            "the embedder's configuration could not be written");
    config_ = config / "embedder.json";
    // Loaded here as well, to learn the layer, the key and a channel's name. The check for an
    // empty channel list has to come before the first channel is taken.
    TresilMedia::EmbedderConfiguration loaded;
    const auto result = TresilMedia::LoadEmbedderConfiguration(platform::utf8FromPath(config), "", loaded);
    Require(result.code == 0 && !loaded.channels.empty(), "the embedder's configuration: " + result.error);
    layer_ = loaded.settings.layerConfiguration;
    key_ = loaded.settings.watermarkKey;
    channel_ = loaded.channels.front().name;

    // The installation: the manager beside the service program under the name it starts, and
    // the driver package in the folder both run in.
    fs::copy_file(o_.programs.driverPackage, install_ / "VirtualAudioVeldor.inf");
    fs::create_symlink(o_.programs.service, install_ / kServiceProgramName);
    fs::copy_file(o_.programs.manager, install_ / "tolm");

    std::string reason;
    vdriver_ = vdriver::DaemonProcess::start(vdriver::daemonProgram(), reason, true);
    Require(vdriver_ != nullptr, "the stand-in driver: " + reason);
    // The address is known once the daemon runs, and it must be in the environment before the
    // controller and the manager start, since they inherit it.
    settings_.Set(std::string(platform::vdriver_wire::kAddressSetting),
                  platform::vdriver_wire::addressText(vdriver_->address()));
    control_.emplace(vdriver_->address());
    // At real-time pace, 10 s of input take 10 s to come out, which leaves time to switch the
    // marking on while the input still plays.
    Require(control_->setPaced(true) == 0, "the stand-in driver refuses real-time pace");

    controller_ = svcctl::DaemonProcess::start(platform::utf8FromPath(o_.programs.controller), reason);
    Require(controller_ != nullptr, "the service-control stand-in: " + reason);
    out_ << "fresh root " << platform::utf8FromPath(run_ / "root")
         << ", stand-in driver and service-control stand-in running" << std::endl;
}

void Run::ReadEventLog() {
    // The list is built anew from the whole log, so polling does not repeat lines; when the log
    // cannot be read, it stays empty.
    outcome_.eventLog.clear();
    const auto log = platform::readApplicationLog();
    if (!log) return;
    for (const auto& record : *log) {
        // The first string is the line's text, so a record without strings has nothing to show.
        if (record.strings.empty()) continue;
        const char* type = record.type == platform::EventType::kInformation ? "INFO"
                           : record.type == platform::EventType::kWarning   ? "WARN"
                                                                            : "ERROR";
        std::string text = audioservice::ToUtf8(record.strings.front());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        outcome_.eventLog.push_back(std::string(type) + " " + text);
    }
}

void Run::InstallService() {
    Step("1. the driver package and the service: installed, the service started");
    Require(Program({"-D"}).exitCode == 0, "the driver package was not installed");
    Require(Program({"-vvv", "-e", "-I"}).exitCode == 0, "the service was not installed");
    // Set before the wait for the start, so that a service that was installed but never logged its
    // start is still stopped by Finish.
    serviceInstalled_ = true;
    // The log is polled because the installing program's exit does not show that the service has
    // logged its start.
    const bool started = Eventually([&] {
        ReadEventLog();
        for (const auto& line : outcome_.eventLog)
            if (line.find(kStartLine) != std::string::npos) return true;
        return false;
    });
    outcome_.serviceStarted = started;
    Require(started, "the service never logged its start");
    // Checked after the start line, as the key file comes from the service's first run.
    const crypto::SecretKeyLoad key = crypto::loadSecretKey();
    Require(key.key.has_value(), "the service made no stored secrets' key file: " + key.error);
    // There is a last line here, because the wait succeeds only after finding one.
    out_ << "event log: " << outcome_.eventLog.back() << std::endl;
}

// Writes the script that the browser setting names. MissingTools has found chromium on PATH, so
// the optional is used without another check.
void Run::WriteBrowserWrapper(std::uint16_t debuggingPort) {
    const auto chromium = OnPath("chromium");
    const fs::path wrapper = run_ / "browser.sh";
    // The browser's own chatter goes to a file; the debugging port lets the page driver in.
    std::ofstream(wrapper) << "#!/bin/sh\nexec \"" << platform::utf8FromPath(*chromium)
                           << "\" --headless --disable-gpu --remote-debugging-port=" << debuggingPort
                           << " \"$@\" about:blank 2>>\"" << platform::utf8FromPath(run_ / "browser.log")
                           << "\"\n";
    // A new file is not executable by itself. The temporary stream is closed by now, so the script
    // is complete on disk.
    fs::permissions(wrapper, fs::perms::owner_all);
}

// Sends one request and returns the next line as its answer, so requests must not overlap. A
// closed channel, the time limit, text that is no JSON object or an answer without a true "ok"
// ends the step.
rapidjson::Document Run::Page(const std::string& request, std::chrono::milliseconds limit) {
    Require(page_->writeChannel(request), "the page driver is gone");
    const auto giveUp = Clock::now() + limit;
    std::size_t end;
    // The buffer is searched before the channel is read, since an earlier read may already have
    // brought the whole line.
    while ((end = pageBuffer_.find('\n')) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now());
        Require(left.count() > 0, "the page driver did not answer " + request);
        CheckInterrupted();
        // Waiting at most 200 ms at a time lets the loop look at the interrupt and the limit; a
        // read that brings nothing just goes round again.
        platform::ChannelRead read = page_->readChannel(*waker_, std::min(left, kSlice));
        Require(read.status != platform::ChannelRead::Status::kClosed, "the page driver ended");
        pageBuffer_ += read.data;
    }
    rapidjson::Document answer;
    answer.Parse(pageBuffer_.substr(0, end).c_str());
    // Removes the answer with its line break and keeps what follows. When the buffer holds
    // {"ok":true}, a line break and {"o, the break is at 11, so 12 characters go and {"o stays for
    // the next call.
    pageBuffer_.erase(0, end + 1);
    Require(!answer.HasParseError() && answer.IsObject(), "the page driver's answer is no JSON object");
    Require(Flag(answer, "ok"), "the page: " + Text(answer, "error"));
    return answer;
}

void Run::StartManager() {
    Step("2. the manager: its page in headless Chromium");
    // The port is chosen first because it is written into the browser script, which must exist
    // before the manager starts the browser.
    const std::uint16_t debugging = FreePort();
    WriteBrowserWrapper(debugging);
    platform::ChildOptions options;
    options.workingFolder = platform::utf8FromPath(install_);
    manager_ = platform::ChildProcess::start(platform::utf8FromPath(install_ / "tolm"), {}, options);
    Require(manager_.has_value(), "the manager could not be started");
    platform::ChildOptions driver;
    // Page speaks to the driver over this channel; the manager is started without one.
    driver.channel = true;
    const std::vector<std::string> script{platform::utf8FromPath(o_.programs.pageDriver)};
    page_ = platform::ChildProcess::start(Node(), script, driver);
    Require(page_.has_value(), "the page driver could not be started");
    // Must exist before the first call of Page, which waits with it.
    waker_.emplace();
    const auto answer = Page(Request(
        "connect", {{"endpoint", "http://127.0.0.1:" + std::to_string(debugging)}, {"title", kPageTitle}}));
    out_ << "the manager's page: " << Text(answer, "url") << " \"" << kPageTitle << "\"" << std::endl;
}

// Prefers the node found when the build was configured, then one on PATH, then the bare name, so
// that a missing program shows as a failed start.
std::string Run::Node() const {
    if (!o_.programs.node.empty()) return platform::utf8FromPath(o_.programs.node);
    const auto found = OnPath("node");
    return found ? platform::utf8FromPath(*found) : "node";
}

// Tells whether the instance's registry key can be opened for reading. The registry lies below the
// run's own root while the settings hold.
bool Run::KeyExists() const {
    const auto location = audioservice::ServiceConfigurationLocation();
    const std::u16string path =
        location.companyKey + u"\\VELDOR.NX.drv\\instances\\" + audioservice::ToWide(outcome_.instanceId);
    return platform::RegistryKey::root(location.hive)
        .open(path, platform::registry_access::kRead)
        .value.valid();
}

void Run::AddInstance() {
    // The port is picked inside the heading's text and kept in the member; the lines below rely on
    // that.
    Step("3. an instance added through the page: \"" + o_.instanceName + "\", HTTP port " +
         std::to_string(port_ = FreePort()));
    const auto added = Page(Request("add", {{"name", o_.instanceName}}, {{"port", port_}}));
    outcome_.instanceId = Text(added, "id");
    Require(!outcome_.instanceId.empty(), "the page's card has no instance id");
    out_ << "instance id " << outcome_.instanceId << std::endl;
    std::string node = outcome_.instanceId;  // the driver's name of the node has its separators
    // For an instance id A#B#C the driver's name is A\B\C.
    std::replace(node.begin(), node.end(), '#', '\\');
    node_ = node;
    // Taken before the source is set: read later, the count could already include frames of the
    // input. Two samples make a frame.
    sinkAtSource_ = control_->sink(node_).samples.size() / 2;
    Require(control_->setSource(node_, platform::utf8FromPath(inputFile_), 0) == 0,
            "the device does not take " + inputFile_.string());
    out_ << "the device plays " << platform::utf8FromPath(inputFile_) << " in real time ("
         << double(input_.size() / 2) / kRate << " s)" << std::endl;

    storage_ = audioservice::ServiceConfigurationLocation().storageRoot /
               platform::pathFromUtf8(outcome_.instanceId);
    // The folder appears some time after the page's answer, and the copy needs it to exist.
    Require(Eventually([&] { return fs::exists(storage_); }), "the instance's storage folder never appeared");
    fs::copy_file(config_, storage_ / "embedder.json", fs::copy_options::overwrite_existing);
    // Replaces the copied permissions with read and write for the owner alone, since the file
    // carries the watermark key.
    fs::permissions(storage_ / "embedder.json", fs::perms::owner_read | fs::perms::owner_write);
    out_ << "embedder.json written into " << platform::utf8FromPath(storage_) << std::endl;
    // The marking is switched on through this server, so the next step must not begin before it
    // answers.
    Require(Eventually([&] { return Answers(port_); }), "the instance's port never answered");
    out_ << "the instance's web server answers on 127.0.0.1:" << port_ << std::endl;
}

// Sends the switch as JSON text inside the request's own JSON, where Request escapes it. The
// channel's name is put between the quotes as it stands.
void Run::SwitchOn() {
    const std::string on = R"({"set":{"tresil":{"settings":{"wm":{"on":true,"channelname":)" +
                           ("\"" + channel_ + "\"") + "}}}}}";
    const auto answer = Page(Request("command", {{"id", outcome_.instanceId}, {"json", on}}));
    out_ << "/dev/" << outcome_.instanceId << "/wsorvane " << on << " -> " << Text(answer, "answer")
         << std::endl;
}

void Run::MarkAndWatch() {
    Step("4. watermarking switched on through the manager's proxy; the card");
    // A change of name or port that arrives after the start may start the library instance anew
    // before its saved state holds the switch: then the card shows no channel, and it is said again.
    for (int attempt = 0; attempt < 4 && !outcome_.cardLive; ++attempt) {
        SwitchOn();
        // The page may wait 15 s for live meters, well below the 120 s that Page allows, so a card
        // that is not live comes back as a false flag and leads to another attempt.
        const auto live =
            Page(Request("live", {{"id", outcome_.instanceId}, {"channel", channel_}}, {{"waitMs", 15000}}));
        outcome_.cardLive = Flag(live, "live");
    }
    Require(outcome_.cardLive, "the card never showed live meters and the channel being marked");
    const fs::path shot = fs::absolute(o_.outputFolder) / "manager.png";
    // An old picture is removed first, so that finding the file afterwards shows that this run
    // wrote it.
    fs::remove(shot);
    const auto taken =
        Page(Request("screenshot", {{"id", outcome_.instanceId}, {"file", platform::utf8FromPath(shot)}}));
    outcome_.cardInScreenshot = Flag(taken, "card");
    outcome_.screenshotWritten = fs::exists(shot);
    const auto view = taken.FindMember("view");
    if (view != taken.MemberEnd() && view->value.IsObject()) {
        outcome_.cardChannel = Text(view->value, "channel");
        // Puts one channel's rounded level after another: -12.6 and -14.2 become "-13 dB -14 dB".
        // An absent list gives an empty text.
        auto meters = [&](const char* name) {
            std::string text;
            const auto it = view->value.FindMember(name);
            if (it != view->value.MemberEnd() && it->value.IsArray())
                for (const auto& v : it->value.GetArray())
                    text +=
                        (text.empty() ? "" : " ") + std::to_string(int(std::lround(v.GetDouble()))) + " dB";
            return text;
        };
        out_ << "card \"" << Text(view->value, "name") << "\": input " << meters("inPeak") << ", output "
             << meters("outPeak") << ", watermarking channel \"" << outcome_.cardChannel << "\"" << std::endl;
    }
    out_ << "screenshot " << platform::utf8FromPath(shot) << std::endl;
}

void Run::KeepSinkAndRemove() {
    Step("5. the device's sink kept; the instance removed through the page");
    // Counted in frames from the start of the sink: what was there before, the input, the lag and
    // two blocks to spare. A 10 s input set on an empty sink needs 480000 + 3200 + 128 = 483328
    // frames.
    const std::size_t wanted = sinkAtSource_ + input_.size() / 2 + kLagFrames + 2 * 64;
    // The time those frames take at 48000 Hz plus the usual 60 s: for 483328 frames, 10069 ms +
    // 60000 ms.
    const auto patience =
        std::chrono::milliseconds(std::int64_t(1000.0 * double(wanted) / kRate)) + kPatience;
    // Each look reads the whole sink: a slow poll.
    const auto giveUp = Clock::now() + patience;
    // Each pass replaces the member, so after the loop it holds the samples that Detect reads
    // later, when the device is gone.
    while ((sink_ = control_->sink(node_).samples).size() / 2 < wanted) {
        Require(Clock::now() < giveUp,
                "the device's sink holds only " + std::to_string(sink_.size() / 2) + " frames");
        CheckInterrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const fs::path copy = fs::absolute(o_.outputFolder) / "sink.wav";
    WriteWav(copy, sink_.data(), sink_.size() / 2, true);
    out_ << "sink copy " << platform::utf8FromPath(copy) << " (" << double(sink_.size() / 2) / kRate << " s)"
         << std::endl;
    const auto removed = Page(Request("remove", {{"id", outcome_.instanceId}}));
    // Page throws unless the answer is "ok", so reaching this line means the page confirmed the
    // removal.
    outcome_.cardGone = true;
    out_ << "the card is gone; the page shows " << removed["cards"].GetInt() << " cards" << std::endl;
    // The key and the folder may go some time after the card. One that stays is recorded in the
    // outcome and does not end the run.
    outcome_.keyGone = Eventually([&] { return !KeyExists(); });
    outcome_.folderGone = Eventually([&] { return !fs::exists(storage_); });
    out_ << "the instance's key " << (outcome_.keyGone ? "is gone" : "is still there") << ", its folder "
         << (outcome_.folderGone ? "is gone" : "is still there") << std::endl;
}

void Run::StopAll() {
    Step("6. everything stopped in order: the page driver, the manager, the service, the controller");
    Page(Request("quit", {}), kPatience).IsObject();
    // The driver is waited for after "quit", and the handle is emptied so that Finish has nothing
    // left to terminate.
    page_->wait();
    page_.reset();
    ::kill(pid_t(manager_->id()), SIGTERM);  // as the tray's "Close"
    const std::uint32_t managerCode = manager_->wait();
    manager_.reset();
    out_ << "the manager ended with code " << managerCode << std::endl;
    Require(managerCode == 0, "the manager ended with code " + std::to_string(managerCode));
    Require(Program({"-K"}).exitCode == 0, "the service was not stopped");
    // Cleared once "-K" has succeeded; if it fails, the flag stays and Finish tries again.
    serviceInstalled_ = false;
    // The state has to be asked for while the controller still runs, since it is the one that
    // answers.
    outcome_.serviceStopped = ServiceState() == platform::service_state::kStopped;
    out_ << "the service " << (outcome_.serviceStopped ? "reports stopped" : "does not report stopped")
         << std::endl;
    StopController();
    // Read after everything has stopped, so the lines written during the stop are included.
    ReadEventLog();
    out_ << "the event log:" << std::endl;
    const std::string instanceStop = kInstanceStopLine + o_.instanceName;
    for (const auto& line : outcome_.eventLog) {
        out_ << "  " << line << std::endl;
        // Gathered over all lines, so a later line without the text does not undo a match. For the
        // instance "Studio" the text is "Instance stopping for Studio".
        outcome_.instanceStopLine |= line.find(instanceStop) != std::string::npos;
    }
}

// Opens the manager and the service with no more rights than the query needs; a failure at any of
// the three stages gives 0.
std::uint32_t Run::ServiceState() const {
    const auto manager = platform::ServiceManager::open(platform::service_manager_access::kConnect);
    if (!manager) return 0;
    const auto service =
        manager.value.openService(audioservice::ToWide(kServiceName), platform::service_access::kQueryStatus);
    if (!service) return 0;
    const auto status = service.value.queryStatus();
    return status ? status.value.currentState : 0;
}

// Does nothing when the controller is already gone, so both StopAll and Finish can call it.
void Run::StopController() {
    controller_.reset();
}

// Works on the samples in memory and needs no running program. A mark that is not found is no
// failed step: it stays in the outcome for the caller to judge.
void Run::Detect() {
    Step("7. our detector over the sink's copy");
    SinkReading& r = outcome_.sink = ReadSink(sink_, input_, layer_, key_);
    // The later figures are counted from where the input starts, so they mean nothing without it.
    Require(r.sourceFound, "the input never came out of the device unchanged");
    // The stream belongs to the caller, so its number format is kept here and put back at the end.
    const auto flags = out_.flags();
    const auto precision = out_.precision();
    out_ << std::fixed << std::setprecision(2);
    const auto seconds = [](std::size_t frames) { return double(frames) / kRate; };
    out_ << "the input came out " << seconds(r.sourceStart) << " s into the sink, unchanged for "
         << seconds(r.unchanged) << " s until watermarking took over" << std::endl;
    out_ << r.markedBlocks << " of " << r.blocks << " blocks after it marked, " << r.passedBlocks
         << " passed through while the embedder caught up" << std::endl;
    const tools::Detection& d = r.detection;
    if (d.found)
        out_ << "our detector found the mark after " << d.foundSeconds << " s of audio (ready to judge after "
             << d.readySeconds << " s); locked for " << 100.0 * d.lockedShare << "% of it" << std::endl;
    else
        out_ << "our detector did not find the mark (locked for " << 100.0 * d.lockedShare
             << "% of the audio)" << std::endl;
    out_ << std::setprecision(1) << "SNR of the marking: " << r.snrDb << " dB" << std::endl;
    out_.flags(flags);
    out_.precision(precision);
}

// Ends what is still running after a failure, in the same order as StopAll; then the folder.
void Run::Finish() {
    // The order matters: "-K" needs the controller and the install folder, and the folder goes
    // last, when its users have ended. No step here looks at the interrupt flag, so an interrupted
    // run is still cleaned up. A std::exception skips the steps after it; what was not reset by
    // then is tried again when the destructor calls Finish.
    try {
        if (page_) page_->terminate(1);
        page_.reset();
        if (manager_) {
            ::kill(pid_t(manager_->id()), SIGTERM);
            manager_->wait();
            manager_.reset();
        }
        if (serviceInstalled_) Program({"-K"});
        serviceInstalled_ = false;
        StopController();
        control_.reset();
        vdriver_.reset();
        if (!run_.empty()) fs::remove_all(run_);
        run_.clear();
    } catch (const std::exception& e) {
        out_ << "while ending the run: " << e.what() << std::endl;
    }
}

// Gives the first reason why the road cannot run, or an empty text when it can. The page library
// is looked for relative to the page driver's own folder.
std::string MissingTools(const Options& o) {
    if (!OnPath("chromium")) return "chromium is not on PATH (scripts/setup installs it)";
    if (o.programs.node.empty() && !OnPath("node")) return "node is not installed";
    const fs::path playwright = o.programs.pageDriver.parent_path() /
                                "../../orvane/tolm/web/node_modules/playwright-core/package.json";
    if (!fs::exists(playwright))
        return "node_modules is not installed in orvane/tolm/web (scripts/setup runs npm ci)";
    return {};
}

}  // namespace

Outcome RunRoad(const Options& options, std::ostream& out) {
    Outcome outcome;
    // Asked before a Run exists, so a skipped road creates no folder, changes no setting and
    // starts nothing.
    outcome.skipped = MissingTools(options);
    if (!outcome.skipped.empty()) return outcome;
    Run run(options, out, outcome);
    try {
        // Each step relies on the ones before it: the manager needs the installed service, the
        // marking needs the instance, and Detect needs the kept sink.
        run.Prepare();
        run.InstallService();
        run.StartManager();
        run.AddInstance();
        run.MarkAndWatch();
        run.KeepSinkAndRemove();
        run.StopAll();
        run.Detect();
    } catch (const StepFailed& failed) {
        outcome.failure = failed.what;
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    }
    if (!outcome.failure.empty()) out << "FAILED: " << outcome.failure << std::endl;
    // Called on success as well, when the driver's daemon and the run's folder are still there.
    // The environment is restored afterwards, when the Run is destroyed on return.
    run.Finish();
    return outcome;
}

}  // namespace systemroad

/*
 * Plays scripted window events into a WindowProcedure and compares the reports it makes, as text
 * and in order, with the expected ones. Each table row gets a fresh procedure whose actions append
 * to one list, so the maximised flag and the last observed bounds carry over between the inputs of
 * a row but not between rows. The answers of OnClose are collected apart from the reports. A
 * second test drives a procedure that has no actions installed.
 */
#include "windowstools/window_procedure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using windowstools::Placement;
using windowstools::WindowBounds;

// One input of the procedure; the reports it makes are written as "size 800x600", "position
// 10,20", "maximize 1", "hide".
struct Input {
    enum Kind {
        kSize,
        kMove,
        kClose,
        kObserve,
    } kind;
    Placement placement = Placement::kNormal;
    WindowBounds bounds{};
};

Input size(Placement p, WindowBounds b) {
    return {Input::kSize, p, b};
}
Input move(WindowBounds b) {
    return {Input::kMove, Placement::kNormal, b};
}
Input close() {
    return {Input::kClose, Placement::kNormal, {}};
}
Input observe(Placement p, WindowBounds b) {
    return {Input::kObserve, p, b};
}

// `reports` holds one text for each action expected to run, while `closesTaken` holds one answer
// for each close input and stays empty in rows without one.
struct Case {
    const char* name;
    bool minimizeOnClose;
    std::vector<Input> inputs;
    std::vector<std::string> reports;
    std::vector<bool> closesTaken;
};

std::vector<std::string> run(const Case& c, std::vector<bool>& taken) {
    std::vector<std::string> reports;
    windowstools::WindowProcedure procedure;
    // The fourth slot, the minimise-on-close action, stays empty because InstallSizePos takes over
    // only the first three; that action is installed by its own call below.
    procedure.InstallSizePos({
        [&](std::int32_t w, std::int32_t h) {
            reports.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
        },
        [&](std::int32_t l, std::int32_t t) {
            reports.push_back("position " + std::to_string(l) + "," + std::to_string(t));
        },
        [&](std::int32_t f) { reports.push_back("maximize " + std::to_string(f)); },
        {},
    });
    procedure.InstallMinimizeOnClose([&] { reports.push_back("hide"); });
    // The switch is separate from the action: with it off, OnClose returns false before it looks
    // at the action, so "hide" is not reported although it is installed.
    procedure.SetMinimizeOnClose(c.minimizeOnClose);
    for (const auto& input : c.inputs)
        switch (input.kind) {
            case Input::kSize:
                procedure.OnSize(input.placement, input.bounds);
                break;
            case Input::kMove:
                procedure.OnMove(input.bounds);
                break;
            case Input::kClose:
                taken.push_back(procedure.OnClose());
                break;
            case Input::kObserve:
                procedure.Observe(input.placement, input.bounds);
                break;
        }
    return reports;
}

TEST(WindowProcedure, ReportsFollowTheMessages) {
    const WindowBounds normal{100, 50, 800, 600};
    const WindowBounds full{0, 0, 1920, 1080};
    // In the last row the maximise changes both size and position, but OnSize sets the flag first,
    // so OnMove drops 10,27. The restore then clears the flag, reports "maximize 0" without a
    // size, and lets the move report 100,50. With the move handled first, the maximised position
    // would get out and the restored one would be lost.
    const std::vector<Case> cases = {
        {"size and move of a normal window",
         false,
         {size(Placement::kNormal, normal), move(normal)},
         {"size 800x600", "position 100,50"},
         {}},
        {"maximising reports once and no size; restoring the same; later messages report again",
         false,
         {size(Placement::kMaximized, full), size(Placement::kMaximized, full),
          size(Placement::kNormal, normal), size(Placement::kNormal, normal), move(normal)},
         {"maximize 1", "maximize 0", "size 800x600", "position 100,50"},
         {}},
        {"a move while maximised reports nothing",
         false,
         {size(Placement::kMaximized, full), move({30, 40, 1, 1})},
         {"maximize 1"},
         {}},
        {"an edge at 0 or less reports no position, a size of 0 no size",
         false,
         {move({0, 50, 800, 600}), move({100, -8, 800, 600}), size(Placement::kNormal, {1, 1, 0, 600})},
         {},
         {}},
        {"a minimised window's size is still reported (the record filters it)",
         false,
         {size(Placement::kMinimized, {-32000, -32000, 160, 28})},
         {"size 160x28"},
         {}},
        {"close with minimise-on-close hides and is taken", true, {close()}, {"hide"}, {true}},
        {"close without it closes the window", false, {close()}, {}, {false}},
        {"observing: the first counts as size and move, then only what changed",
         false,
         {observe(Placement::kNormal, normal), observe(Placement::kNormal, normal),
          observe(Placement::kNormal, {200, 50, 800, 600}), observe(Placement::kNormal, {200, 50, 640, 480})},
         {"size 800x600", "position 100,50", "position 200,50", "size 640x480"},
         {}},
        {"observing a maximise and a restore keeps the maximised position out",
         false,
         {observe(Placement::kNormal, normal), observe(Placement::kMaximized, {10, 27, 1900, 1000}),
          observe(Placement::kNormal, normal)},
         {"size 800x600", "position 100,50", "maximize 1", "maximize 0", "position 100,50"},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<bool> taken;
        // This call also fills `taken`, so it must come before the comparison of the close
        // answers.
        EXPECT_EQ(run(c, taken), c.reports) << c.name;
        EXPECT_EQ(taken, c.closesTaken) << c.name;
    }
}

// Calling an empty std::function throws, so this passes only if the procedure checks an action
// before running it. The state must still advance: the first size sets the maximised flag, the
// second clears it, and the move at 1,1 then gets as far as the missing position action.
TEST(WindowProcedure, ActionsNotInstalledAreNotRun) {
    windowstools::WindowProcedure procedure;
    procedure.SetMinimizeOnClose(true);
    procedure.OnSize(Placement::kMaximized, {});
    procedure.OnSize(Placement::kNormal, {1, 1, 10, 10});
    procedure.OnMove({1, 1, 10, 10});
    // The switch alone decides the answer, so the close is taken even with no action to run.
    EXPECT_TRUE(procedure.OnClose());
    EXPECT_FALSE(procedure.maximized());
}

}  // namespace

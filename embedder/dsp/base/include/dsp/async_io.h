#pragma once
// The event-driven node interfaces the sample-rate converter and its stages
// share: a node raises an event on its controller when it needs input or has
// output, and the controller moves a block and lets the node go on.
//
// Slots are declared in their fixed order (one virtual function each); a
// class that implements an interface keeps that order.
//
// Threads: none; a node and its controller are driven by one thread.
// Ownership: controllers, sources and sinks are never owned by the node that
// points at them; they must outlive it or be detached first.

namespace VAV {

// An event receiver: a node calls it with its id when it needs input (while
// it is pulled) or has output (while it pushes).
class CEvent {
  public:
    // [0] The id of the node that raised the event.
    virtual void onEvent(int id) = 0;
    // [1]
    virtual ~CEvent() = default;
};

// The converter's event receiver; it adds nothing to CEvent.
class CEventResampler : public CEvent {};

// A node of the cascade, driven through its controller.
class IAsyncIO_1 {
  public:
    // Flags of process and resume.
    static constexpr int kConsumed = 1;  // the input block has been used up
    static constexpr int kFull = 2;      // the output buffer is ready

    // [0]
    virtual ~IAsyncIO_1() = default;
    // [1] Frames per input and output block; reallocates.
    virtual void setBlockSize(int frames) = 0;
    // [2]
    virtual int blockSize() const = 0;
    // [3] The id this node raises its events with.
    virtual void setId(int id) = 0;
    // [4] Attaches the node that is asked for output; clears the push side.
    virtual void attachPull(CEvent* controller) = 0;
    // [5] Attaches the node that is asked for input; clears the pull side.
    virtual void attachPush(CEvent* controller) = 0;
    // [6] Processes n frames of the input block (n < 0: the block size);
    // returns the flags.
    virtual int process(int frames) = 0;
    // [7] The output was taken: go on with the same input; returns the flags.
    virtual int resume() = 0;
    // [8] Raises events until the output is full (the controller fills the
    // input and calls process). Stops early when an event moved nothing.
    virtual void pullUntilFull() = 0;
    // [9] Raises events while the output is full (the controller takes the
    // output and calls resume). Stops early when an event moved nothing.
    virtual void pushWhileFull() = 0;
    // [10]
    virtual void pushOut() { pushWhileFull(); }
    // [11] Hands on what is pending, then an empty block, which makes the
    // node deliver a partly filled output.
    virtual void drain() {
        pushWhileFull();
        process(0);
        pushWhileFull();
    }
    // [12]
    virtual void finish() { drain(); }
};

// A node's second face: blocks in and out.
class IAsyncIO_2 {
  public:
    // [0] As IAsyncIO_1 slot 6.
    virtual int process(int frames) = 0;
    // [1] Pulls until the output is full and returns it with its frame count;
    // the buffer stays owned by the node and is valid until it is resumed.
    virtual float* output(int& frames) = 0;
    // [2]
    virtual ~IAsyncIO_2() = default;
};

// A whole node: both faces.
class IAsyncIO : public IAsyncIO_1, public IAsyncIO_2 {
  public:
    using IAsyncIO_1::process;
};

}  // namespace VAV

// A lower driver between a transport and the virtual Tessaro's port that
// keeps the bulk and interrupt transfers for the test: each one stays
// pending until the test completes it (from any thread, with any status), or
// until it is cancelled. Everything else goes on to the port.
//
// Hooks let a test act on the submitting thread while a transfer is being
// sent (a resubmission from a completion holds the transport's cancel lock
// then). An abort of a pipe completes its held transfers as cancelled, at
// once or after a delay of the test's choosing (a late completion).
//
// Put it in place after the transport's Initialize (Attach) and take it away
// before the transport gives its configuration back (Detach).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "TransportMachine.h"
#include "Urb.h"
#include "UsbTransport.h"

class HeldBulkLower {
 public:
  explicit HeldBulkLower(AdapterLink* link);
  ~HeldBulkLower();
  HeldBulkLower(const HeldBulkLower&) = delete;
  HeldBulkLower& operator=(const HeldBulkLower&) = delete;

  void Attach() { link_->nextDevice = device_; }
  void Detach() { link_->nextDevice = port_; }

  // Called on the submitting thread for each held transfer, once it is held
  // (and may be cancelled) and before the submission returns.
  void SetSubmitHook(std::function<void(PIRP irp, bool in)> hook);
  // An abort of a pipe completes its held transfers as cancelled after
  // `delay` (0: at once, on the aborting thread).
  void SetAbortDelay(Clock::Time delay) { abortDelay_ = delay; }

  // Completes the oldest held transfer of the direction at DISPATCH_LEVEL on
  // the calling thread; with success, an IN transfer carries `bytes`. False
  // when none is held.
  bool CompleteOldest(bool in, NTSTATUS status, USBD_STATUS usbd, const UCHAR* bytes = nullptr, ULONG length = 0);
  // Waits until `count` transfers of the direction are held; false after `deadline`.
  bool WaitHeld(bool in, size_t count, std::chrono::milliseconds deadline);
  size_t Held(bool in) const;
  // Completes every held transfer as cancelled (a test that gives up).
  void CancelAll();

  std::atomic<int> inSubmissions{0};
  std::atomic<int> outSubmissions{0};
  // Cancels that reached a transfer while its submission was under way.
  std::atomic<int> cancelsDuringSubmission{0};

 private:
  struct Transfer {
    PIRP irp;
    bool in;
    USBD_PIPE_HANDLE pipe;
  };
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
  static void OnCancel(PDEVICE_OBJECT device, PIRP irp);
  static void OnAbortTimer(PKDPC dpc, PVOID context, PVOID, PVOID);
  NTSTATUS Submit(PIRP irp, PURB urb);
  // Takes the held transfer out of the table; false when a cancel got it first.
  bool Take(PIRP irp);
  void Finish(PIRP irp, NTSTATUS status, USBD_STATUS usbd);
  void CompleteAborted();

  AdapterLink* link_;
  PDEVICE_OBJECT port_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Transfer> held_;
  std::deque<Transfer> aborted_;
  std::deque<PIRP> submitting_;  // transfers whose submission is under way
  std::function<void(PIRP, bool)> submitHook_;
  Clock::Time abortDelay_ = 0;
  KTIMER abortTimer_{};
  KDPC abortDpc_{};
};

// A small kernel-streaming minidriver for the stand-in's tests: one filter
// factory (from the device descriptor) whose filter has
//
//   property set TEST_PROPSETID
//     0 VALUE     GET/SET ULONG, kept per filter
//     1 PENDING   GET ULONG: parked until CompletePending() or cancelled
//     2 INDEXED   GET ULONG for the ULONG index after the request (index < 4): index * 10
//     3 EVENT     SET: an event handle (a 32-bit caller's in the first 4 bytes), referenced
//     4 BUFFER    SET {pointer, ULONG length}: locks the caller's buffer and fills it with 0xA5
//   event set TEST_PROPSETID, event 0, raised by RaiseEvent()
//   pin 0: render (data in), PCM, intersect handler, processing at DISPATCH_LEVEL;
//          each frame is cloned and left to ConsumeRender()
//   pin 1: capture (data out), PCM, processing at PASSIVE_LEVEL; frames filled
//          with a byte counter at once
//
// The routines record what kernel streaming called, in order, in Log().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Ks.h"

namespace TestMinidriver {

TESSARO_DEFINE_GUID(TEST_PROPSETID, 0x7E570001, 0x1234, 0x4321, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
TESSARO_DEFINE_GUID(TEST_FILTER_REFERENCE, 0x7E570002, 0x1234, 0x4321, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08);

enum Item : ULONG { VALUE = 0, PENDING = 1, INDEXED = 2, EVENT = 3, BUFFER = 4 };

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Back to the defaults; clears the log.
void Reset();
std::vector<std::string>& Log();

// Completes the oldest parked PENDING request with `value`; false when none.
bool CompletePending(ULONG value);
ULONG PendingCount();
// KsGenerateEvents for event 0 on every open filter (at `irql`).
void RaiseEvent(KIRQL irql = PASSIVE_LEVEL);
// Signals the event of every filter that holds one (item EVENT).
void SignalHeldEvents();
// Deletes the render pin's oldest `count` clones: their frames complete.
int ConsumeRender(int count);
// Bytes the render pin has taken so far.
std::vector<unsigned char>& Rendered();

// Knobs.
void FailFilterCreate(bool fail);
// The event's add handler raises the event at once.
void RaiseEventOnEnable(bool raise);
void FailStateChange(std::optional<KSSTATE> to);  // nullopt: none
// While held, the render pin's Process waits at its start (at
// DISPATCH_LEVEL, on whichever thread runs it) until let go.
void HoldRenderProcessing(bool hold);
// A Process of the render pin waits, held, now.
bool RenderProcessingWaits();
// While held, the capture pin's Process waits once it holds a frame (its
// leading edge locked on it), at PASSIVE_LEVEL on whichever thread runs it.
void HoldCaptureProcessing(bool hold);
bool CaptureProcessingWaits();
// While held, the event's add handler waits at its start, on the enabling
// thread; failing, it refuses the entry (STATUS_INSUFFICIENT_RESOURCES).
void HoldEventAdd(bool hold);
bool EventAddWaits();
void FailEventAdd(bool fail);
// The device's Start fails (STATUS_UNSUCCESSFUL).
void FailStart(bool fail);
}  // namespace TestMinidriver

// The records a port keeps for its pipes, interfaces and pending requests.
// Shared by the controller and the port; not part of the stack's interface.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "UsbHostController.h"

struct UsbDevicePort::Pipe {
  PVOID handle = nullptr;
  UCHAR endpoint = 0;
  UCHAR interfaceNumber = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeControl;
  USHORT maxPacket = 0;       // bytes a (micro)frame, additional transactions included
  UCHAR interval = 0;
  ULONG packetsPerFrame = 1;  // isochronous: 8 / period at high speed, 1 at full speed
  bool halted = false;
  // Isochronous schedule: the absolute frame after the last URB accepted.
  bool hasLast = false;
  ULONGLONG lastEnd = 0;
  std::vector<Request*> pending;  // isochronous and bulk requests in flight
  std::deque<Request*> waiting;   // bulk and interrupt reads the device has no data for yet

  bool In() const { return USB_ENDPOINT_DIRECTION_IN(endpoint); }
};

struct UsbDevicePort::Interface {
  UCHAR number = 0;
  UCHAR alternate = 0;
  UCHAR cls = 0;
  UCHAR subClass = 0;
  UCHAR protocol = 0;
  PVOID handle = nullptr;
  std::vector<std::shared_ptr<Pipe>> pipes;
};

struct UsbDevicePort::Request {
  enum class Kind { Control, Isochronous, Bulk };
  UsbDevicePort* port = nullptr;
  Kind kind = Kind::Control;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  std::shared_ptr<Pipe> pipe;
  ULONGLONG startFrame = 0;  // absolute
  ULONG frames = 0;
  bool scheduled = false;
  UsbHostController::ScheduleKey key{};
  bool cancelled = false;  // complete as cancelled when it falls due
  // Isochronous OUT: the controller reads each packet's bytes in the packet's
  // own frame (into outBytes, at its offset); `reading` until the last
  // packet was read, then the request falls due for its completion at `completionDue`.
  ULONGLONG submission = 0;  // order of the requests taken into the table
  bool reading = false;
  ULONG packetsRead = 0;
  Clock::Time completionDue = 0;
  std::vector<UCHAR> outBytes;  // kept from an earlier use of the record
  // Kept from an earlier use of the record (see NewRequestLocked).
  UsbHostController::Schedule::node_type scheduleNode;
  UsbDevicePort::RequestTable::node_type tableNode;

  // Sets the fields of a new request; the nodes stay.
  void Reset(Kind k, UsbDevicePort* owner, PIRP i, PURB u, std::shared_ptr<Pipe> p) {
    port = owner;
    kind = k;
    irp = i;
    urb = u;
    pipe = std::move(p);
    startFrame = 0;
    frames = 0;
    scheduled = false;
    key = {};
    cancelled = false;
    submission = 0;
    reading = false;
    packetsRead = 0;
    completionDue = 0;
  }
};

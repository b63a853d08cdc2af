// A minimal client driver for tests of the USB stack and the virtual Tessaro:
// it builds URBs, sends them to a port's PDO as the platform's internal
// device-control IRPs and records each completion (status, IRQL, time,
// thread). Transfers are owned by the client; an IRP is freed when the client
// is destroyed, so every transfer must have completed by then.
//
// Test thread only, except Resubmit, which a completion callback may call
// (DISPATCH_LEVEL).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Usb.h"
#include "WinKernel.h"

class UsbTestClient {
 public:
  struct Transfer {
    PIRP irp = nullptr;
    std::vector<UCHAR> urbBytes;
    std::vector<UCHAR> buffer;
    bool sent = false;
    std::atomic<bool> done{false};  // set last by the completion routine
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    Clock::Time completedAt = 0;
    std::thread::id thread;
    // Called from the completion routine (DISPATCH_LEVEL) after the fields above are set.
    std::function<void(Transfer&)> onComplete;

    PURB Urb() { return reinterpret_cast<PURB>(urbBytes.data()); }
    USBD_STATUS UsbdStatus() { return Urb()->UrbHeader.Status; }
  };

  explicit UsbTestClient(PDEVICE_OBJECT pdo);
  ~UsbTestClient();
  UsbTestClient(const UsbTestClient&) = delete;
  UsbTestClient& operator=(const UsbTestClient&) = delete;

  Transfer* NewTransfer(ULONG urbSize, ULONG bufferSize);
  // Sends the transfer's URB; returns what IoCallDriver returned.
  NTSTATUS Send(Transfer* t);
  // Sends again from a completion callback (or the test thread).
  NTSTATUS Resubmit(Transfer* t);
  // Advances virtual time a millisecond at a time until `t` is done or `limit` passed.
  bool WaitFor(Transfer* t, Clock::Time limit = Clock::kSecond);
  NTSTATUS SendAndWait(Transfer* t, Clock::Time limit = Clock::kSecond);

  NTSTATUS Ioctl(ULONG code, PVOID argument);
  NTSTATUS QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* out, USHORT version = USB_BUSIF_USBDI_VERSION_1,
                             USHORT size = sizeof(USB_BUS_INTERFACE_USBDI_V1));
  NTSTATUS QueryHardwareIds(std::u16string* multiSz);

  NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, std::vector<UCHAR>* out);
  NTSTATUS ClassRequest(bool in, UCHAR request, USHORT value, USHORT index, std::vector<UCHAR>* data);
  // Reads the configuration, selects it with every interface at alternate
  // setting 0, then alternate setting 1 of the listed interfaces. Fills
  // `pipes` by endpoint address.
  NTSTATUS Configure(const std::vector<UCHAR>& streamingInterfaces = {1, 2});
  NTSTATUS SelectInterface(UCHAR number, UCHAR alternate);
  NTSTATUS Unconfigure();
  NTSTATUS PipeRequest(USHORT function, UCHAR endpoint);

  // An isochronous transfer on `endpoint`: IN with `packets` packets of
  // `packetRoom` bytes; OUT with one packet per entry of `outLengths`.
  Transfer* Isochronous(UCHAR endpoint, ULONG packets, ULONG packetRoom, const std::vector<ULONG>& outLengths,
                        ULONG startFrame, bool asap);
  Transfer* Bulk(UCHAR endpoint, ULONG length);

  USBD_PIPE_HANDLE Pipe(UCHAR endpoint) const;
  const std::map<UCHAR, USBD_PIPE_INFORMATION>& Pipes() const { return pipes_; }
  USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configurationHandle_; }
  const std::vector<UCHAR>& Configuration() const { return configuration_; }

 private:
  static IO_COMPLETION_ROUTINE OnComplete;
  void Prepare(Transfer* t);

  PDEVICE_OBJECT pdo_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::map<UCHAR, USBD_PIPE_INFORMATION> pipes_;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  std::vector<UCHAR> configuration_;
};

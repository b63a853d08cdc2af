/*
 * Keeps one object for the program and mirrors it to the system clipboard, and passes edit
 * requests on to the host. SetData stores the object, publishes it and records the clipboard's
 * sequence number. GetData compares that number, and looks for the private mark, to decide whether
 * the stored object still stands or text must be read afresh. Initialize connects the notification
 * requests to PerformEditRequest, which asks the host before acting.
 */
#include "System/Clipboard.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationGlobals.h"
#include "ObjectBase/Exception.h"
#include "ObjectBase/WrapperStringable.h"
#include "Utilities/Storage/StringT.h"
#include "Handles.h"
#include "WinBase.h"
#include "WinError.h"

namespace PX {
namespace {

using Text = LWrapperStringable<>;

constexpr const char* kInitializeFunction = "PX::LClipboard::Initialize";
constexpr const char* kSource = "System\\ClipBoard";

// The requests, in the order they are subscribed, with the line their
// refusal names.
struct Request {
  const char16_t* id;
  std::int32_t code;
  int line;
};
constexpr Request kRequests[] = {
    {.id = u"NID_EDIT_CUT_REQ", .code = LClipboard::kEditCut, .line = 41},
    {.id = u"NID_EDIT_COPY_REQ", .code = LClipboard::kEditCopy, .line = 42},
    {.id = u"NID_EDIT_PASTE_REQ", .code = LClipboard::kEditPaste, .line = 43},
    {.id = u"NID_EDIT_DELETE_REQ", .code = LClipboard::kEditDelete, .line = 44},
};

// A block of global memory holding bytes, null when it cannot be had.
HGLOBAL NewBlock(const void* bytes, std::size_t size) {
  // SetClipboardData needs a movable block, so the bytes can be written only between GlobalLock
  // and GlobalUnlock.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return nullptr;
  void* p = GlobalLock(block);
  if (p == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  std::memcpy(p, bytes, size);
  GlobalUnlock(block);
  return block;
}

// Places a block; the system owns it from then on, the caller when that failed.
bool Place(UINT format, HGLOBAL block) {
  // Null is accepted so that NewBlock's result can be passed straight in.
  if (block == nullptr) return false;
  if (SetClipboardData(format, block) == nullptr) {
    GlobalFree(block);
    return false;
  }
  return true;
}

}  // namespace

LClipboard::LClipboard(IClipboardHost* host) : m_host(host) {}

PXRESULT LClipboard::Initialize() {
  try {
    CreateHandler();
    const RCPtr<LNotificationCenter> center =
        LNotificationCenterManager::GetInstance()->GetCenter(WString(kApplicationCenterName));
    const RCPtr<LNotificationDistributor> source(center.Get());
    for (const Request& request : kRequests) {
      // The lambda captures this copy, so each subscription keeps its own code once the loop has
      // moved on.
      const std::int32_t code = request.code;
      const PXRESULT result = m_handler->Subscribe(
          [code](LClipboard& clipboard, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
            clipboard.PerformEditRequest(code);
            return PXRESULT{1};
          },
          source, request.id);
      ThrowIfFailed(result, {kInitializeFunction, kSource, request.line});
    }
  } catch (const std::runtime_error&) {
    return E_FAIL;
  }
  // Reached only when the loop ended without an exception; until then IsInitialized stays false
  // and notifications are not handled.
  m_initialised = true;
  return S_OK;
}

PXRESULT LClipboard::PerformEditRequest(std::int32_t code) {
  // The host is asked at the moment of the request, since focus may have moved since it was
  // posted; without a host the answer is 1 as well.
  if (m_host == nullptr || !m_host->CanPerformEdit(code)) return 1;
  return m_host->PerformEdit(code);
}

bool LClipboard::CanPerformEdit(std::int32_t code) { return m_host != nullptr && m_host->CanPerformEdit(code); }

RCPtr<LRefCountedObject> LClipboard::GetData() {
  // If 7 was recorded and the number is still 7, nothing has changed and m_data stands. At 8 it
  // stands only if the private mark is there, because that format carries no data that could be
  // read back.
  if (GetClipboardSequenceNumber() == m_sequenceNumber || IsClipboardFormatAvailable(kPrivateFormat)) {
    return m_data;
  }
  const bool wide = IsClipboardFormatAvailable(CF_UNICODETEXT) != FALSE;
  if (!wide && !IsClipboardFormatAvailable(CF_TEXT)) {
    m_data = nullptr;
    return m_data;
  }
  // A failed open leaves both m_data and the recorded number alone, which is what makes the next
  // call try again.
  if (!OpenClipboard(m_host != nullptr ? m_host->GetClipboardWindow() : nullptr)) return m_data;
  RCPtr<LRefCountedObject> read = ReadText(wide ? CF_UNICODETEXT : CF_TEXT);
  CloseClipboard();
  m_data = read;
  // Recorded even when ReadText gave null, so the same contents are not read twice.
  m_sequenceNumber = GetClipboardSequenceNumber();
  return m_data;
}

RCPtr<LRefCountedObject> LClipboard::ReadText(UINT format) {
  // The handle stays the system's: it is locked and unlocked here but not freed, and may be used
  // only until GetData closes the clipboard.
  HANDLE block = GetClipboardData(format);
  if (block == nullptr) return nullptr;
  const void* p = GlobalLock(block);
  if (p == nullptr) return nullptr;
  // Another program's block need not hold a terminator: read no further than its size.
  const std::size_t size = std::min<std::size_t>(GlobalSize(block), std::numeric_limits<std::int32_t>::max());
  WString text;
  if (format == CF_UNICODETEXT) {
    // The size is in bytes, the length in units: 12 bytes give 6, and an odd last byte is dropped.
    text = WString(static_cast<const char16_t*>(p), static_cast<std::int32_t>(size / sizeof(char16_t)));
  } else {
    text.SetUTF8(static_cast<const char*>(p), static_cast<std::int32_t>(size));
  }
  GlobalUnlock(block);
  return RCPtr<LRefCountedObject>(Text::Create(text));
}

PXRESULT LClipboard::SetData(const RCPtr<LRefCountedObject>& object) {
  if (m_busy) return 1;
  // Cleared on every way out: a copy refused once would otherwise refuse
  // every copy after it.
  struct BusyScope {
    bool& busy;
    explicit BusyScope(bool& b) : busy(b) { busy = true; }
    ~BusyScope() { busy = false; }
  } scope(m_busy);

  const RCPtr<LRefCountedObject> stored = object;  // object may be m_data itself
  m_data = stored;
  // A null object leaves the system clipboard and the recorded number untouched, so the next
  // GetData still notices another program's change.
  if (!stored) return S_OK;
  if (!OpenClipboard(m_host != nullptr ? m_host->GetClipboardWindow() : nullptr)) return E_FAIL;
  // Emptying sends WM_DESTROYCLIPBOARD to the previous owner. If that is our own window, the host
  // calls SetData(nullptr) from inside this call; m_busy turns it away, otherwise m_data would be
  // lost.
  if (!EmptyClipboard()) {
    CloseClipboard();
    return E_FAIL;
  }
  PXRESULT result = S_OK;
  if (const auto* text = dynamic_cast<const Text*>(stored.Get())) {
    result = PlaceText(*text);
  } else {
    // With a null handle SetClipboardData returns null even on success, so only the last error can
    // tell; it is cleared first to keep an older error from counting.
    SetLastError(ERROR_SUCCESS);
    SetClipboardData(kPrivateFormat, nullptr);
    result = GetLastError() != ERROR_SUCCESS ? E_FAIL : S_OK;
  }
  CloseClipboard();
  // Taken after our own changes, so that GetData does not mistake them for another program's.
  m_sequenceNumber = GetClipboardSequenceNumber();
  return result;
}

PXRESULT LClipboard::PlaceText(const WString& text) {
  const std::size_t units = static_cast<std::size_t>(text.GetLength());
  std::vector<char16_t> wide(text.GetData(), text.GetData() + units);
  // Clipboard text must end in NUL: "44100" takes 6 units, 12 bytes, here and 6 bytes as CF_TEXT.
  wide.push_back(0);
  bool placed = Place(CF_UNICODETEXT, NewBlock(wide.data(), wide.size() * sizeof(char16_t)));
  const NString utf8(text);
  // Place stands before placed, so CF_TEXT is still tried when CF_UNICODETEXT failed.
  placed = Place(CF_TEXT, NewBlock(utf8.GetData(), static_cast<std::size_t>(utf8.GetLength()) + 1)) && placed;
  return placed ? S_OK : E_FAIL;
}

}  // namespace PX

// The application's clipboard service.
//
// LClipboard keeps one clipboard object: any reference-counted object, a
// text travelling as LWrapperStringable<> (a wide string). Texts are mirrored
// to the system clipboard as CF_UNICODETEXT (UTF-16 and its NUL) and CF_TEXT
// (its UTF-8 form and its NUL); any other object is marked there by the first
// private format with no data, so that this program keeps it while no other
// program has changed the system clipboard. The four edit requests of the
// framework, posted on the "application" centre, go to the edit target of
// the active root window's focus control as edit codes:
//
//   | request               | code |
//   | "NID_EDIT_DELETE_REQ" | 0    |
//   | "NID_EDIT_CUT_REQ"    | 1    |
//   | "NID_EDIT_COPY_REQ"   | 2    |
//   | "NID_EDIT_PASTE_REQ"  | 3    |
//
// The application object owns the one clipboard and is its host: it names
// the window the system clipboard is opened for and finds the edit target.
//
//   RCPtr<LClipboard> clipboard(new LClipboard(&app));
//   clipboard->Initialize();
//   clipboard->SetData(LWrapperStringable<>::Create(u"44100"));   // copy
//   RCPtr<LRefCountedObject> pasted = clipboard->GetData();         // paste
//
// When another program takes the system clipboard, the window named by the
// host receives WM_DESTROYCLIPBOARD and must call SetData(nullptr), so that
// the next GetData reads the other program's text.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>

#include "Notification/NotificationClient.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"
#include "ObjectBase/RefCountedObject.h"
#include "WinUser.h"

namespace PX {

// What the clipboard asks of the program around it.
class IClipboardHost {
 public:
  virtual ~IClipboardHost() = default;

  // The window the system clipboard is opened for: the operating-system
  // window of the application's first root window; null when there is none.
  virtual HWND GetClipboardWindow() = 0;

  // The edit target is the active root window's focus control's
  // LControl::GetEditTarget. CanPerformEdit: false without an active root
  // window, a focus control or a target, or when the target is not an edit
  // target (LControl::IsEditTarget); else its LControl::CanPerformEdit.
  virtual bool CanPerformEdit(std::int32_t code) = 0;
  // The target's LControl::PerformEdit; asked only after CanPerformEdit
  // answered true.
  virtual PXRESULT PerformEdit(std::int32_t code) = 0;
};

class LClipboard : public LNotificationLevel<LClipboard, LNotificationClient, HearsOnceInitialized> {
 public:
  // Edit codes of the requests.
  static constexpr std::int32_t kEditDelete = 0;
  static constexpr std::int32_t kEditCut = 1;
  static constexpr std::int32_t kEditCopy = 2;
  static constexpr std::int32_t kEditPaste = 3;
  // Marks this program's own non-text object on the system clipboard.
  static constexpr UINT kPrivateFormat = CF_PRIVATEFIRST;

  // host is not referenced (it owns the clipboard); null: no window and no
  // edit target.
  explicit LClipboard(IClipboardHost* host);

  // Subscribes to the four requests on the "application" centre. A refused
  // subscription throws the failed result (line 41 cut, 42 copy, 43 paste,
  // 44 delete); any runtime error meanwhile gives E_FAIL. 0 on success, from
  // when on notifications are handled.
  PXRESULT Initialize();

  // The edit target's PerformEdit when it can perform the request now; else 1.
  PXRESULT PerformEditRequest(std::int32_t code);
  bool CanPerformEdit(std::int32_t code);

  // The clipboard object, read again from the system clipboard when another
  // program changed it since this program last read or wrote it (and it
  // does not hold this program's private mark): its text, or null when it
  // holds none. When the system clipboard cannot be opened the object known
  // before is returned, and read again at the next call.
  RCPtr<LRefCountedObject> GetData();

  // Stores the object and publishes it on the system clipboard (a null
  // object is only stored). 0 when done; 1, with nothing changed, while a
  // SetData runs already (the system clipboard's destroy message during
  // this program's own publishing); E_FAIL when a step of publishing failed,
  // the object stored all the same.
  PXRESULT SetData(const RCPtr<LRefCountedObject>& object);

 private:
  friend struct HearsOnceInitialized;
  // Notifications are handled from the end of Initialize on.
  bool IsInitialized() const { return m_initialised; }
  // Writes the text in both formats into the open system clipboard; 0 or E_FAIL.
  PXRESULT PlaceText(const WString& text);
  // The text of a block of the open system clipboard, null without one.
  RCPtr<LRefCountedObject> ReadText(UINT format);

  IClipboardHost* m_host;
  std::uint32_t m_sequenceNumber = 0;  // the system clipboard's, after this program's last read or write
  RCPtr<LRefCountedObject> m_data;
  bool m_initialised = false;
  bool m_busy = false;  // while SetData runs
};

}  // namespace PX

// One settings file on disk, as an open handle of the library sees it.
//
// Reads come from the document last read; before each one the file is
// looked at (stat) and read again when another handle or process has
// replaced it since.
//
// Every edit is written through at once, so that nothing depends on the file
// being written or closed later:
//   1. the file is locked against the other writers (flock on the file
//      itself, taken again when a writer replaced the file meanwhile);
//   2. the file is read again, so that an edit made by another process since
//      is kept, and the edit is made to what was read;
//   3. the result goes to a new file beside it, which is flushed to the disk
//      and then renamed over the old one; a reader sees the old file or the
//      new one whole, never a part, and a crash leaves one of the two.
// The new file is locked by its writer until the rename: a new file that a
// writer killed before its rename left behind is unlocked, and the next edit
// removes it (step 1 holds off the writers that are at work).
// A file that does not exist reads as empty and is made by the first edit
// (its folder must exist). A path that is a symbolic link stays one: the
// edit replaces the file the link leads to, beside that file, where the
// link's owner could write that file, and a folder that is a link is followed
// on the same terms (IniFile.cpp says when; a refusal is said in the debug
// output). Every step of an edit is made from the one folder that was
// checked, opened as a descriptor: the folders of the path are opened one by
// one from the root without following links past their check, the file is
// opened without following one and checked on its descriptor, the new file is
// made under a name of its own and renamed within that folder, and it takes
// the owner of the file that was read. A file with other names (hard links)
// is not written (the new file would take one name, and the others would keep
// the old text); the refusal is said in the debug output.
//
// Paths are the platform's: '\' separates folders.
//
// Not synchronised: the library's handle table serialises the calls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "IniDocument.h"

namespace Setstore {

class IniFile {
 public:
  // kIoError when the path names something that is not a readable file.
  static Status Open(const std::string& platformPath, std::unique_ptr<IniFile>& file);

  // The document as it is on disk now (or as last read, when the file
  // cannot be read at the moment).
  const IniDocument& Current();

  // Reads the file under the writers' lock, applies `edit` and, when it
  // answers kOk and changed the text, replaces the file. The edit's status,
  // or kIoError / kTooLarge when the file could not be read or written.
  Status Edit(const std::function<Status(IniDocument&)>& edit);

 private:
  // What tells one state of the file from another.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    long long modifiedNs = 0;
    bool operator==(const Identity&) const = default;
  };

  explicit IniFile(std::string path) : m_path(std::move(path)) {}

  Status Reload();

  std::string m_path;  // native
  IniDocument m_document;
  Identity m_identity;  // of the file m_document was read from; size -1: none
};

}  // namespace Setstore

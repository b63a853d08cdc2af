// GL display lists that belong to one cache entry: a block of list names,
// allocated on the first compilation and deleted with the object (which
// needs the GL context current, as every call here does).
//
//   RCPtr<LGLDisplayList> list(new LGLDisplayList(1));
//   if (list->BeginCompile(0) == S_OK) { ... GL calls ...; list->EndCompile(); }
//   list->Call(0, 1);
//
// Threads: the thread on which the GL context is current.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Wgl.h"

namespace PX {

class LGLDisplayList : public LRefCountedObject {
 public:
  explicit LGLDisplayList(std::int32_t count) : m_count(count) {}
  ~LGLDisplayList() override;

  // Starts compiling list index (allocating the names first); E_FAIL when no
  // names can be had: then nothing is being compiled.
  PXRESULT BeginCompile(std::int32_t index);
  void EndCompile();
  // Replays count lists from first: E_FAIL without names or for a name that
  // is not a list, E_INVALIDARG beyond the block.
  PXRESULT Call(std::int32_t first, std::int32_t count);
  // Deletes the lists; the names become -1.
  void DeleteLists();


 private:
  std::int32_t m_first = -1;
  std::int32_t m_count;
  HGLRC m_owner = nullptr;  // the context the names belong to
};

// GL objects belong to the context that made them, and can only be deleted
// while it is current. An object let go while another context (or none) is
// current is remembered and deleted the next time its context is current
// and its renderer calls DeleteDeferredGLObjects; the renderer announces its
// context while it exists, and objects of a context that is gone are simply
// forgotten (they went with it).
void AnnounceGLContext(HGLRC context);
void WithdrawGLContext(HGLRC context);
enum class GLObjectKind { kList, kTexture };
// Deletes name (count lists, or one texture) of owner now when owner is
// current, later when owner is announced, else not at all.
void DeleteGLObject(HGLRC owner, GLObjectKind kind, std::uint32_t name, std::int32_t count);
// Deletes what was deferred for the current context.
void DeleteDeferredGLObjects();

// Discards the GL error queue, stopping after a bounded number of errors (a
// lost context repeats its error for ever).
void DrainGLErrors();

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGLDisplayList, "class PX::LGLDisplayList");

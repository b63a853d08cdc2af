/*
 * Compiles, replays and deletes blocks of GL display lists, and sees to it that GL objects are
 * deleted only in the context that owns them. A list block remembers the context current when its
 * names were allocated and hands its names to DeleteGLObject when it is let go. A process-wide
 * ledger holds the announced contexts and the deletions waiting for them, which
 * DeleteDeferredGLObjects carries out once the owner is current.
 */
#include "Renderer/OpenGL/GLDisplayList.h"

#include <GL/gl.h>

#include <algorithm>
#include <vector>

namespace PX {

namespace {

struct Deferred {
  HGLRC owner;
  GLObjectKind kind;
  std::uint32_t name;
  std::int32_t count;
};

// User-interface thread only, as the renderers.
struct GLObjectLedger {
  std::vector<HGLRC> contexts;
  std::vector<Deferred> deferred;
};

// Never destroyed, like the other process-wide stores: a renderer held by a
// global may release its lists and textures after static destructors ran.
GLObjectLedger& Ledger() {
  static GLObjectLedger* const ledger = new GLObjectLedger;
  return *ledger;
}

void DeleteNow(const Deferred& object) {
  if (object.kind == GLObjectKind::kList) {
    if (glIsList(object.name)) glDeleteLists(object.name, object.count);
  } else if (glIsTexture(object.name)) {
    glDeleteTextures(1, &object.name);
  }
  DrainGLErrors();
}

}  // namespace

void AnnounceGLContext(HGLRC context) { Ledger().contexts.push_back(context); }

// Removes every entry for the context, so one withdrawal undoes repeated announcements.
void WithdrawGLContext(HGLRC context) {
  GLObjectLedger& ledger = Ledger();
  std::erase(ledger.contexts, context);
  std::erase_if(ledger.deferred, [&](const Deferred& d) { return d.owner == context; });
}

void DeleteGLObject(HGLRC owner, GLObjectKind kind, std::uint32_t name, std::int32_t count) {
  if (owner == nullptr) {
    return;
  }
  const Deferred object{owner, kind, name, count};
  // A current owner need not be announced; the ledger matters only for later deletion.
  if (wglGetCurrentContext() == owner) {
    DeleteNow(object);
    return;
  }
  GLObjectLedger& ledger = Ledger();
  if (std::find(ledger.contexts.begin(), ledger.contexts.end(), owner) != ledger.contexts.end()) {
    ledger.deferred.push_back(object);
  }
}

void DeleteDeferredGLObjects() {
  HGLRC current = wglGetCurrentContext();
  GLObjectLedger& ledger = Ledger();
  // A null owner is never stored, so nothing matches when no context is current.
  std::erase_if(ledger.deferred, [&](const Deferred& d) {
    if (d.owner != current) return false;
    DeleteNow(d);
    return true;
  });
}

void DrainGLErrors() {
  for (int i = 0; i < 32 && glGetError() != GL_NO_ERROR; ++i) {
  }
}

LGLDisplayList::~LGLDisplayList() { DeleteLists(); }

PXRESULT LGLDisplayList::BeginCompile(std::int32_t index) {
  if (m_first == -1) {
    // glGenLists returns 0 on failure; m_first then stays -1 and the next call tries again. With
    // m_first 7 and m_count 3, index 2 compiles list 9.
    const GLuint first = glGenLists(m_count);
    if (first != 0) {
      m_first = static_cast<std::int32_t>(first);
      m_owner = wglGetCurrentContext();
    }
  }
  if (m_first == -1 || index < 0 || index >= m_count) {
    return E_FAIL;
  }
  glNewList(static_cast<GLuint>(m_first + index), GL_COMPILE);
  DrainGLErrors();
  return S_OK;
}

// Call it only after BeginCompile returned S_OK: a refused index leaves the names allocated but no
// list open.
void LGLDisplayList::EndCompile() {
  if (m_first != -1) {
    glEndList();
    DrainGLErrors();
  }
}

PXRESULT LGLDisplayList::Call(std::int32_t first, std::int32_t count) {
  if (m_first == -1) {
    return E_FAIL;
  }
  if (first < 0 || count < 0 || first + count > m_count) {
    return E_INVALIDARG;
  }
  for (std::int32_t i = first; i < first + count; ++i) {
    const auto name = static_cast<GLuint>(m_first + i);
    // Lists before the failing one have already been replayed.
    if (!glIsList(name)) {
      return E_FAIL;
    }
    glCallList(name);
    DrainGLErrors();
  }
  return S_OK;
}

void LGLDisplayList::DeleteLists() {
  if (m_first != -1) {
    DeleteGLObject(m_owner, GLObjectKind::kList, static_cast<std::uint32_t>(m_first), m_count);
  }
  // Forgotten even if deletion was deferred, so a second call does nothing and BeginCompile
  // allocates a new block.
  m_first = -1;
  m_owner = nullptr;
}

}  // namespace PX

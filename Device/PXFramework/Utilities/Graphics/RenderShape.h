// What the renderers' shape caches need of a shape (a polyline, a list of
// coloured rectangles): a key and a mark of change.
//
// A renderer keeps what it built from a shape under the shape's handle and
// rebuilds it when the changed flag is set, clearing the flag (also through a
// const reference). The shape's setters and its copies set it; whoever
// changes a shape's data by other means calls MarkChanged.
#pragma once

#include <cstdint>

namespace PX {

class RenderShape {
 public:
  bool IsChanged() const { return m_changed; }
  void MarkChanged() { m_changed = true; }
  void ClearChanged() const { m_changed = false; }

  // Identifies the shape object (its address): the key of the caches.
  std::intptr_t GetHandle() const { return reinterpret_cast<std::intptr_t>(this); }

 protected:
  RenderShape() = default;
  // A copy is changed: a renderer may hold what it built for the object
  // under the copy's handle (what it held before the assignment, or what a
  // shape gone from that address left), never what fits the copied data.
  RenderShape(const RenderShape&) {}
  RenderShape& operator=(const RenderShape&) {
    m_changed = true;
    return *this;
  }
  ~RenderShape() = default;

 private:
  mutable bool m_changed = true;
};

}  // namespace PX

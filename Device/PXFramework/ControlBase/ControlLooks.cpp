// What derived controls change at run time of what the skin set: a picture
// over the client area of a look, the part that colours a look's text, and
// the names of children with the layout references that point to them.
//
// User-interface thread only.
#include "ControlBase/Control.h"

namespace PX {

// ---- Looks ----

PXRESULT LControl::SetLookPartValue(const RCPtr<LBitmap>& bitmap, std::int32_t resizeType, std::int32_t index,
                                    bool replacesClient) {
  LLook* look = GetLook(index);
  PXRESULT result = E_FAIL;
  if (look != nullptr) {
    result = look->SetClientOverlay(bitmap, resizeType, replacesClient);
    // Nothing was there to take away: nothing to repaint.
    if (result == 1) return 1;
  }
  if (index == GetActiveLookIndex()) InvalidateWhole();
  return result;
}

PXRESULT LControl::SetLookPartValue(const RCPtr<LVisualPart>& part, std::int32_t index, bool replacesClient) {
  LLook* look = GetLook(index);
  PXRESULT result = E_FAIL;
  if (look != nullptr) {
    result = look->SetClientOverlay(part, replacesClient);
    if (result == 1) return 1;
  }
  if (index == GetActiveLookIndex()) InvalidateWhole();
  return result;
}

PXRESULT LControl::SetLookTextForeground(const RCPtr<LVisualPart>& part, std::int32_t index) {
  LLook* look = GetLook(index);
  if (look == nullptr) return E_FAIL;
  if (part == nullptr) return E_INVALIDARG;
  // The caller repaints.
  look->SetTextForeground(part);
  return S_OK;
}

RCPtr<LVisualPart> LControl::GetLookTextForeground(std::int32_t index) const {
  const LLook* look = GetLook(index);
  return look != nullptr ? look->GetTextForeground() : nullptr;
}

// ---- Names ----

PXRESULT LControl::ChildControlList::RenameChild(const RCPtr<LControl>& child, const WString& name) {
  if (child != nullptr && child->m_name == name) return 1;
  if (m_list.empty()) return E_INVALIDARG;
  std::int64_t at = -1;
  for (size_t i = m_list.size(); i-- > 0;) {
    if (m_list[i]->m_name == name) return E_FAIL;
    if (m_list[i].Get() == child.Get()) at = static_cast<std::int64_t>(i);
  }
  if (at < 0) return E_INVALIDARG;
  const WString old = child->m_name;
  child->m_name = name;
  // Siblings refer, as a rule, to siblings laid out before them: only the
  // later ones follow the new name. The next layout pass uses it.
  for (size_t i = static_cast<size_t>(at) + 1; i < m_list.size(); ++i) {
    if (m_list[i]->m_layout != nullptr) m_list[i]->m_layout->ReplaceControlReference(old, name);
  }
  return S_OK;
}

PXRESULT LControl::SetName(const WString& name) {
  if (m_parent == nullptr) {
    m_name = name;
    return S_OK;
  }
  RCPtr<LControl> self(this);
  return m_parent->m_children.RenameChild(self, name);
}

PXRESULT LControl::SetFocus() { return MoveFocus(1); }

}  // namespace PX

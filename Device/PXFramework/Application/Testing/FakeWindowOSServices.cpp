/*
 * Stands in for a native window with plain public fields and a list of text lines. Calls that act
 * on the window add a line, and TakeLog joins and empties the list. Coordinate conversions work
 * from the client field, whose x and y are the client origin on the screen, so a test can move the
 * window by writing that field.
 */
#include "Application/Testing/FakeWindowOSServices.h"

#include <cstdio>

namespace PX {

namespace {

std::string RectText(const RectT<LONG>& r) {
  char text[96];
  // Four ints of at most 11 characters, three spaces and the ending zero need 48 bytes, so 96
  // cannot overflow.
  std::snprintf(text, sizeof text, "%d %d %d %d", static_cast<int>(r.x), static_cast<int>(r.y),
                static_cast<int>(r.width), static_cast<int>(r.height));
  return text;
}

}  // namespace

PXRESULT FakeWindowOSServices::SetTitle(const WString& text) {
  title = text;
  Log("SetTitle");
  return S_OK;
}

PXRESULT FakeWindowOSServices::Invalidate() {
  Log("Invalidate");
  return S_OK;
}

PXRESULT FakeWindowOSServices::InvalidateRect(const RectT<LONG>& rect) {
  Log("InvalidateRect(" + RectText(rect) + ")");
  return S_OK;
}

PXRESULT FakeWindowOSServices::GetClientRect(RectT<LONG>& out) {
  // Client coordinates start at 0, 0; the screen origin stays in the client field.
  out = {0, 0, client.width, client.height};
  return S_OK;
}

PXRESULT FakeWindowOSServices::ScreenToClient(PointT<LONG>& out, const PointT<LONG>& point) {
  // With the origin at (100, 50), screen point (110, 70) becomes (10, 20).
  out = {point.x - client.x, point.y - client.y};
  return S_OK;
}

PXRESULT FakeWindowOSServices::ClientToScreen(PointT<LONG>& out, const PointT<LONG>& point) {
  out = {point.x + client.x, point.y + client.y};
  return S_OK;
}

PXRESULT FakeWindowOSServices::SetClientRect(const RectT<LONG>& rect) {
  Log("SetClientRect(" + RectText(rect) + ")");
  // The new position is relative to the old client origin, the size is not: {5, -10, 300, 180} at
  // (100, 50) gives {105, 40, 300, 180}.
  client = {client.x + rect.x, client.y + rect.y, rect.width, rect.height};
  return S_OK;
}

bool FakeWindowOSServices::ShowWindow(std::int32_t command) {
  Log("ShowWindow(" + std::to_string(command) + ")");
  return true;
}

PXRESULT FakeWindowOSServices::UpdateNow() {
  Log("UpdateNow");
  return S_OK;
}

PXRESULT FakeWindowOSServices::BringToTop() {
  Log("BringToTop");
  return S_OK;
}

PXRESULT FakeWindowOSServices::SetTopMost(bool topMost) {
  Log(std::string("SetTopMost(") + (topMost ? "1" : "0") + ")");
  return S_OK;
}

PXRESULT FakeWindowOSServices::EndModal(std::int32_t result) {
  ++endModalCount;
  // Only the count and the result are kept; the modal field does not change, so a test resets it
  // itself.
  lastEndModal = result;
  Log("EndModal(" + std::to_string(result) + ")");
  return S_OK;
}

PXRESULT FakeWindowOSServices::SetFocus() {
  focused = true;
  Log("SetFocus");
  return S_OK;
}

HCURSOR FakeWindowOSServices::SetCursor(HCURSOR next) {
  HCURSOR previous = cursor;
  cursor = next;
  Log("SetCursor");
  return previous;
}

PXRESULT FakeWindowOSServices::GetMousePosition(PointT<LONG>& out) {
  out = mouse;
  return S_OK;
}

PXRESULT FakeWindowOSServices::NotifyTextEditing(std::int32_t editing, std::intptr_t extra) {
  Log("NotifyTextEditing(" + std::to_string(editing) + " " + std::to_string(extra) + ")");
  return S_OK;
}

std::string FakeWindowOSServices::TakeLog() {
  std::string text;
  for (const std::string& line : m_calls) {
    // Line breaks go between calls only, so a single call reads as its bare text.
    if (!text.empty()) text += "\n";
    text += line;
  }
  m_calls.clear();
  return text;
}

}  // namespace PX

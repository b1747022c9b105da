/*
 * Implements the combo box and progress bar on CWnd's ChangeControl and ReadControl: each
 * operation works on the control's shared state inside a lambda, and each change also names its
 * kind, so a host can redraw the list items, the selection, the range or the position. Results
 * leave the lambdas through captured locals, whose starting values (CB_ERR, 0, empty text) are
 * what callers get when the index is out of range or the lambda never runs, as for an unbound
 * control.
 */
#include "platform/framework/controls.h"

#include <algorithm>
#include <string>

namespace {

// Accepts the bounds in either order, since std::clamp needs low <= high: a range of (100, 0)
// clamps 150 to 100 and -5 to 0.
int ClampToRange(int position, int low, int high) {
    if (low > high) std::swap(low, high);
    return std::clamp(position, low, high);
}

}  // namespace

void CComboBox::ResetContent() {
    ChangeControl([](vkt3::ControlState& state, vkt3::WindowChange& change) {
        state.items.clear();
        // Clearing the items also drops the selection, which would otherwise point past the new
        // list.
        state.selection = CB_ERR;
        change = vkt3::WindowChange::kListItems;
        return true;
    });
}

int CComboBox::AddString(LPCSTR text) {
    int position = CB_ERR;
    // Null text adds an empty entry.
    const std::string value = text != nullptr ? text : "";
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        state.items.push_back(value);
        // The new entry is last: with three entries already, it gets position 3.
        position = static_cast<int>(state.items.size()) - 1;
        change = vkt3::WindowChange::kListItems;
        return true;
    });
    return position;
}

int CComboBox::GetCount() const {
    int count = 0;
    ReadControl(
        [&](const vkt3::ControlState& state) { count = static_cast<int>(state.items.size()); });
    return count;
}

void CComboBox::GetLBText(int index, CString& text) const {
    std::string value;
    ReadControl([&](const vkt3::ControlState& state) {
        if (index >= 0 && index < static_cast<int>(state.items.size())) {
            value = state.items[static_cast<std::size_t>(index)];
        }
    });
    // An out-of-range index leaves the text empty.
    text = CString(std::move(value));
}

int CComboBox::GetLBTextLen(int index) const {
    int length = CB_ERR;
    ReadControl([&](const vkt3::ControlState& state) {
        if (index >= 0 && index < static_cast<int>(state.items.size())) {
            length = static_cast<int>(state.items[static_cast<std::size_t>(index)].size());
        }
    });
    return length;
}

int CComboBox::SetCurSel(int index) {
    int result = CB_ERR;
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        const bool valid = index >= 0 && index < static_cast<int>(state.items.size());
        // Any index outside the list, -1 included, clears the selection and returns CB_ERR; the
        // change is reported either way.
        state.selection = valid ? index : CB_ERR;
        result = state.selection;
        change = vkt3::WindowChange::kListSelection;
        return true;
    });
    return result;
}

int CComboBox::GetCurSel() const {
    int selection = CB_ERR;
    ReadControl([&](const vkt3::ControlState& state) { selection = state.selection; });
    return selection;
}

void CProgressCtrl::SetRange32(int lower, int upper) {
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        state.rangeLow = lower;
        state.rangeHigh = upper;
        // The current position is pulled into the new range: position 80 under a new range of
        // 0..50 becomes 50.
        state.position = ClampToRange(state.position, lower, upper);
        change = vkt3::WindowChange::kProgressRange;
        return true;
    });
}

void CProgressCtrl::GetRange(int& lower, int& upper) const {
    // Zeros are what an unbound control reports.
    lower = 0;
    upper = 0;
    ReadControl([&](const vkt3::ControlState& state) {
        lower = state.rangeLow;
        upper = state.rangeHigh;
    });
}

int CProgressCtrl::SetPos(int position) {
    int previous = 0;
    ChangeControl([&](vkt3::ControlState& state, vkt3::WindowChange& change) {
        previous = state.position;
        // Clamped against the current range: SetPos(200) on 0..100 stores 100 and returns the
        // position before.
        state.position = ClampToRange(position, state.rangeLow, state.rangeHigh);
        change = vkt3::WindowChange::kProgressPosition;
        return true;
    });
    return previous;
}

int CProgressCtrl::GetPos() const {
    int position = 0;
    ReadControl([&](const vkt3::ControlState& state) { position = state.position; });
    return position;
}

// How the prompt shows a path: hidden characters as marks, and a path too
// long for its column shortened so that the file name stays in view.
#pragma once

#include <afx.h>

// What the prompt shows for a text: invisible and direction-changing
// characters (U+202E and kin) as visible marks such as "<U+202E>".
CString VisibleText(const wchar_t* text, int length);
// The same in at most `maxLength` characters: when it does not all fit, as
// much of its start as does, whole marks only, and an ellipsis.
CString VisibleTextWithin(const wchar_t* text, int length, int maxLength);
// A path as shown in `width` pixels of `hdc`'s font: whole if it fits, else
// with its middle elided, so that the file name stays in view.
CString FitPath(HDC hdc, const CString& path, int width);
// The width of `text` in `hdc`'s font, in pixels.
int TextWidth(HDC hdc, const CString& text);

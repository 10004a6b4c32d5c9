#pragma once
// The application's rule for a frame that draws nothing (the idle menu without any view): such a
// frame records the output pass alone, because the final output of a cleared main target (black,
// and so is its bloom) is the output pass's own clear colour. Main thread only.

class VXView;

// Whether the main pass would draw nothing at all: no world, and an interface root that draws
// nothing of its own (a plain view, or a hidden or removed one) with no visible subview.
bool mainPassIsEmpty(bool hasWorld, const VXView& root);

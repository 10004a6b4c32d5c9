// The view tree: new views, ordering, the needs-update marking, the per-frame calls, removal and
// deletion, hiding, clipping and descriptions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "foundation/LogCapture.h"
#include "scripting/bind/Bind.h"
#include "ui/ViewLua.h"
#include "ui/ViewTestSupport.h"

namespace ui_test {
namespace {

using foundation_test::LogCapture;
using TreeTest = ViewTest;
using Calls = std::vector<std::string>;

// Counts the captured messages that equal line exactly, so a test can tell "logged once" apart
// from "not logged" or "logged twice"; 0 when nothing was captured.
int countLines(const LogCapture& log, const std::string& line) {
  int count = 0;
  for (const std::string& message : log.messages()) count += message == line ? 1 : 0;
  return count;
}

// Checks what View.new takes from its parent: the root's renderXRay, its window z offset 3 as the
// child's inherited offset while the child's own stays 0, and the same cache and screen record. It
// also checks defaults such as size (-100,-100) and a centred relative position.
TEST_F(TreeTest, ANewViewIsTheFrontMostSubviewWithTheDefaults) {
  VXView* root = makeRoot(200, 100);
  root->renderXRay = true;
  root->setWindowZOffset(3);
  run("a = View.new(root); b = View.new(root)");
  VXView* a = viewNamed("a");
  VXView* b = viewNamed("b");
  ASSERT_EQ(root->subviews, (std::vector<VXView*>{a, b}));
  EXPECT_EQ(b->parent, root);
  EXPECT_EQ(b->relativeView, root);
  EXPECT_TRUE(root->dependents.count(b));
  EXPECT_EQ(b->size, glm::dvec2(-100, -100));
  EXPECT_EQ(b->alpha, 1.0f);
  EXPECT_EQ(b->scale, 1.0);
  EXPECT_EQ(b->relativePosition.h, VXPositionCenter);
  EXPECT_EQ(b->relativePosition.v, VXPositionCenter);
  EXPECT_TRUE(b->hasBeenLaidOut);
  EXPECT_TRUE(b->renderXRay);
  EXPECT_EQ(b->inheritedWindowZOffset, 3);
  EXPECT_EQ(b->windowZOffset, 0);
  EXPECT_EQ(b->cache, root->cache);
  EXPECT_EQ(b->windowInfo, &screen);
  EXPECT_EQ(eval("b.relativeView == root"), "true");
  EXPECT_EQ(eval("b.masksEvents"), "false");

  // Ordering: views that are not subviews change nothing.
  run("c = View.new(a); root:orderFront(c); root:orderBack(c)");
  EXPECT_EQ(root->subviews, (std::vector<VXView*>{a, b}));
  // The subviews list runs from back to front: orderBack moves b to index 0, and orderFront moves
  // it back to the end.
  run("root:orderBack(b)");
  EXPECT_EQ(root->subviews, (std::vector<VXView*>{b, a}));
  run("root:orderFront(b)");
  EXPECT_EQ(root->subviews, (std::vector<VXView*>{a, b}));
}

// Adding nullptr and adding a view a second time each log exactly one line and leave the list
// unchanged. Removing a grandchild through root logs the view's address and leaves it under a.
TEST_F(TreeTest, AddingNilOrTwiceIsLoggedAndChangesNothing) {
  LogCapture log;
  VXView* root = makeRoot(200, 100);
  run("a = View.new(root)");
  VXView* a = viewNamed("a");
  root->addSubview(nullptr);
  root->addSubview(a);
  EXPECT_EQ(root->subviews, std::vector<VXView*>{a});
  EXPECT_EQ(countLines(log, "Trying to add nil subview"), 1);
  EXPECT_EQ(countLines(log, "ERROR: Trying to add a view already added."), 1);
  run("b = View.new(a); root:removeSubview(b)");
  // The expected line prints the address the way fmt prints a void pointer, so it matches the
  // logged text character for character.
  EXPECT_EQ(countLines(log, fmt::format("View to remove not found in parent:{}", static_cast<void*>(viewNamed("b")))),
            1);
  EXPECT_EQ(a->subviews.size(), 1u);
}

// An update callback marks its view and every ancestor up to the root. Clearing one, with nil or
// false, unmarks only what no remaining callback needs: with a and c set, clearing c leaves root
// and a marked.
TEST_F(TreeTest, UpdateCallbacksMarkTheirAncestors) {
  VXView* root = makeRoot(200, 100);
  run("a = View.new(root); b = View.new(a); c = View.new(b); side = View.new(root)");
  VXView* a = viewNamed("a");
  VXView* b = viewNamed("b");
  VXView* c = viewNamed("c");
  VXView* side = viewNamed("side");
  // Takes the marks in the fixed order root, a, b, c, side, so each check compares the whole state
  // at once.
  auto marks = [&] {
    return std::vector<bool>{root->needsUpdate, a->needsUpdate, b->needsUpdate, c->needsUpdate, side->needsUpdate};
  };
  run("c.update = recorder('c')");
  EXPECT_EQ(marks(), (std::vector<bool>{true, true, true, true, false}));
  run("a.update = recorder('a')");
  run("c.update = nil");
  EXPECT_EQ(marks(), (std::vector<bool>{true, true, false, false, false}));
  run("a.update = false");
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, false, false, false}));

  // update walks the marked branches only, callback before subviews, and skips hidden ones.
  run("a.update = recorder('a'); c.update = recorder('c'); side.update = recorder('side')");
  // update goes down a, then b to c, then side; the recorder formats the delta with %g, so 0.5
  // logs as "a 0.5".
  root->update(0.5f);
  EXPECT_EQ(takeCalls(), (Calls{"a 0.5", "c 0.5", "side 0.5"}));
  // Hiding b cuts off c with it, while a and side still run.
  run("b.hidden = true");
  root->update(0.25f);
  EXPECT_EQ(takeCalls(), (Calls{"a 0.25", "side 0.25"}));
}

// prepareFrame ensures each drawable depth first, first, inner, second. draw renders in the same
// order and leaves each view awaiting a uniform upload until updateTransforms runs.
TEST_F(TreeTest, FrameCallsVisitTheTreeAndDeleteRemovedViewsAtTheEnd) {
  LogCapture log;
  VXView* root = makeRoot(200, 100);
  auto* first = new RecordingView(luaState(), &screen, "first", &drawLog);
  auto* inner = new RecordingView(luaState(), &screen, "inner", &drawLog);
  auto* second = new RecordingView(luaState(), &screen, "second", &drawLog);
  root->addSubview(first);
  first->addSubview(inner);
  root->addSubview(second);
  // The expected lines carry the main pass's width because ensureDrawable logs target.width.
  const RenderPassInfo main = render_test::sharedWindowContext().context->mainRenderPassInfo;
  const std::string w = std::to_string(main.width);

  prepare(root);
  EXPECT_EQ(drawLog, (Calls{"first ensure " + w + " 0", "inner ensure " + w + " 0", "second ensure " + w + " 0"}));
  drawLog.clear();
  root->draw(nullptr, 0);
  EXPECT_EQ(drawLog, (Calls{"first render", "inner render", "second render"}));
  EXPECT_TRUE(inner->awaitingUniformUpload);
  root->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
  EXPECT_FALSE(inner->awaitingUniformUpload);

  // A target of another size releases the drawables first; the same target again does not.
  drawLog.clear();
  RenderPassInfo larger = main;
  larger.width += 10;
  // Two calls with the wider target and variant 2: the first releases and ensures each view, the
  // second only ensures, nine lines in all.
  root->prepareFrame(nullptr, larger, 2, 0, 0, 0);
  root->prepareFrame(nullptr, larger, 2, 0, 0, 0);
  const std::string w2 = std::to_string(larger.width);
  EXPECT_EQ(drawLog, (Calls{"first release", "first ensure " + w2 + " 2", "inner release", "inner ensure " + w2 + " 2",
                            "second release", "second ensure " + w2 + " 2", "first ensure " + w2 + " 2",
                            "inner ensure " + w2 + " 2", "second ensure " + w2 + " 2"}));

  // Hidden views get no frame calls.
  drawLog.clear();
  // first and its subview inner drop out. second still releases, since its last target was the
  // wider one, and ensures at width w with variant 0.
  first->setHidden(true);
  prepare(root);
  root->draw(nullptr, 0);
  EXPECT_EQ(drawLog, (Calls{"second release", "second ensure " + w + " 0", "second render"}));

  // Removed between its draw and the uniform writes: logged, still removed; deleted at the end of
  // the parent's next draw.
  first->setHidden(false);
  drawLog.clear();
  root->draw(nullptr, 0);
  // first is removed after its draw but before its uniforms went out, so first and inner each log
  // the error once.
  root->removeSubview(first);
  EXPECT_EQ(countLines(log, "ERROR:Removing view before UBOs have been sent."), 2);  // first and inner
  EXPECT_EQ(root->subviews, std::vector<VXView*>{second});
  EXPECT_TRUE(first->removed && inner->removed);
  // The log now holds the earlier draw's three renders followed by the releases of the two removed
  // views.
  root->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
  EXPECT_EQ(drawLog, (Calls{"first render", "inner render", "second render", "first release", "inner release"}));
  drawLog.clear();
  // The next draw renders only second and then deletes first and inner, which is when their
  // destructors log.
  root->draw(nullptr, 0);
  EXPECT_EQ(drawLog, (Calls{"second render", "first deleted", "inner deleted"}));
}

// Records the alpha its uniforms would be written with, as a drawing view's updateTransforms does.
class AlphaView : public VXView {
 public:
  using VXView::VXView;
  // The decision to write is taken before the base call runs. The value written is the handed-down
  // alpha times the view's own alpha.
  void updateTransforms(float parentAlpha, const glm::dvec3& a, const glm::dvec3& b) override {
    const bool write = wantsUniformUpload();
    VXView::updateTransforms(parentAlpha, a, b);
    if (write) written.push_back(parentAlpha * alpha);
  }
  std::vector<float> written;
};

// The root is built directly rather than through makeRoot, so it starts not laid out, and its
// first updateTransforms lays it out. The root's 0.5 is handed down and multiplied by the view's
// 0.5, giving 0.25.
TEST_F(TreeTest, UniformUpdatesLayOutOnceAndHandDownTheAlpha) {
  roots.push_back(std::make_unique<VXView>(luaState(), &screen));
  VXView* root = roots.back().get();
  EXPECT_FALSE(root->hasBeenLaidOut);
  root->setAlpha(0.5);
  auto* view = new AlphaView(luaState(), &screen);
  root->addSubview(view);
  view->setAlpha(0.5);
  root->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
  EXPECT_TRUE(root->hasBeenLaidOut);
  EXPECT_EQ(view->written, std::vector<float>{0.25f});
  // Hidden after its draw: its uniforms are still written in that frame, not in the next.
  view->written.clear();
  root->draw(nullptr, 0);
  view->setHidden(true);
  // The second call writes nothing, so a single 0.25 in written shows the frame after the hide
  // skipped the view.
  root->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
  root->updateTransforms(1.0f, glm::dvec3(0.0), glm::dvec3(0.0));
  EXPECT_EQ(view->written, std::vector<float>{0.25f});
}

// Removing a calls a's wasRemoved and then b's. By b's call a's slots are already emptied, so
// a.click reads nil there.
TEST_F(TreeTest, RemovalCallsWasRemovedOnceAndEmptiesEverySlot) {
  VXView* root = makeRoot(200, 100);
  run(R"(
    a = View.new(root)
    b = View.new(a)
    a.wasRemoved = recorder('a removed')
    b.wasRemoved = function() calls[#calls + 1] = 'b removed, a.click ' .. tostring(a.click) end
    a.click = recorder('click'); a.userData = { kept = true }; a.update = recorder('update')
  )");
  run("root:removeSubview(a)");
  EXPECT_EQ(takeCalls(), (Calls{"a removed", "b removed, a.click nil"}));
  for (const char* slot : {"wasRemoved", "click", "userData", "update"}) {
    EXPECT_EQ(eval(std::string("a.") + slot), "nil") << slot;
  }
  // Setters still work on a removed view; events and frame calls do nothing.
  run("a.size = vec2(10, 10); a.masksEvents = true; a.click = recorder('click')");
  // a is 10 x 10 at the window centre, masks events and has a click again, yet the mouse down
  // returns false because a was removed.
  EXPECT_FALSE(viewNamed("a")->mouseDownAtWindowPoint(glm::dvec2(0, 0), 0, false));
  // Removed again: nothing more.
  viewNamed("a")->wasRemoved();
  EXPECT_TRUE(takeCalls().empty());

  // root has no subviews left here; the call still succeeds on the empty list.
  run("root:removeAllSubviews()");
  EXPECT_TRUE(root->subviews.empty());
}

// Removal follows relativeView links from view to view: label is laid out against panel and tip
// against label, so removing panel removes label and then tip. keep, laid out against root, stays.
TEST_F(TreeTest, RemovingAViewRemovesTheViewsLaidOutAgainstIt) {
  VXView* root = makeRoot(200, 100);
  run(R"(
    panel = View.new(root)
    label = View.new(root); label.relativeView = panel; label.wasRemoved = recorder('label')
    tip = View.new(root); tip.relativeView = label; tip.wasRemoved = recorder('tip')
    keep = View.new(root)
  )");
  run("root:removeSubview(panel)");
  EXPECT_EQ(takeCalls(), (Calls{"label", "tip"}));
  EXPECT_EQ(root->subviews, std::vector<VXView*>{viewNamed("keep")});
  // panel's dependents set is emptied as the views that depended on it go.
  EXPECT_TRUE(viewNamed("panel")->dependents.empty());
}

// Once the former parent's prepareFrame deletes a and its subview b, their Lua handles become nil.
// Calling through one raises "calling function on nil object", and passing one as an argument
// raises a userdata error.
TEST_F(TreeTest, DeletedViewsEmptyTheirLuaHandles) {
  VXView* root = makeRoot(200, 100);
  run("a = View.new(root); b = View.new(a); a.wasRemoved = recorder('a removed')");
  run("root:removeSubview(a)");
  // A removed view may still be used until its former parent's next prepareFrame or draw.
  run("a.size = vec2(1, 2)");
  prepare(root);
  for (const char* code : {"a.size = vec2(1, 2)", "return b.size", "b:getDescription()", "b.click = nil"}) {
    EXPECT_NE(runError(code).find("calling function on nil object"), std::string::npos) << code;
  }
  // The dead handle fails while it is converted as an argument, which gives a different message
  // from calling a method on it.
  EXPECT_NE(runError("root:removeSubview(a)").find("attempting to perform get on nil userdata value"),
            std::string::npos);
  EXPECT_NE(runError("View.new(b)").find("attempting to perform get on nil userdata value"), std::string::npos);
  EXPECT_TRUE(root->subviews.empty());
}

TEST_F(TreeTest, DeletingARootRemovesAndDeletesItsWholeTree) {
  VXView* root = makeRoot(200, 100, "doomedRoot");
  auto* recorded = new RecordingView(luaState(), &screen, "child", &drawLog);
  root->addSubview(recorded);
  // Hands the view made in C++ to Lua as a global, so the script can add a subview under it.
  vxbind::setGlobal(luaState(), "recorded", static_cast<VXView*>(recorded));
  run(R"(
    doomedRoot.wasRemoved = recorder('root removed')
    grand = View.new(recorded); grand.wasRemoved = recorder('grand removed')
    -- a removed view that a script keeps adding to
    orphan = View.new(doomedRoot); doomedRoot:removeSubview(orphan)
    late = View.new(orphan); late.wasRemoved = recorder('late removed')
  )");
  // Nothing is recorded yet: orphan's removal ran no callback because orphan had none set.
  EXPECT_EQ(takeCalls(), Calls{});
  // Emptying roots deletes doomedRoot through the fixture's owning list, the same path TearDown
  // takes. wasRemoved then runs for the root and the views below it, including late, which was
  // added after its parent orphan was removed.
  roots.clear();
  EXPECT_EQ(takeCalls(), (Calls{"root removed", "grand removed", "late removed"}));
  EXPECT_EQ(drawLog, (Calls{"child release", "child deleted"}));
  // Every handle from the deleted tree, the removed orphan and its late subview included, reads as
  // nil afterwards.
  for (const char* name : {"doomedRoot", "recorded", "grand", "orphan", "late"}) {
    EXPECT_NE(runError(std::string("return ") + name + ".size").find("calling function on nil object"),
              std::string::npos)
        << name;
  }
}

// Hiding a hovered, pressed button first ends the hover and then tells the button and each
// descendant, parent before child. Only the button's own hidden flag is set; leaf's stays false.
TEST_F(TreeTest, HidingEndsTheHoverThenTellsTheSubtreeParentsFirst) {
  VXView* root = makeRoot(200, 100);
  run(R"(
    button = View.new(root); button.size = vec2(50, 50); button.masksEvents = true
    inner = View.new(button)
    leaf = View.new(inner)
    for _, name in ipairs({ 'button', 'inner', 'leaf' }) do
      _G[name].hiddenStateChanged = recorder(name .. ' hidden')
    end
    button.hoverStart = recorder('start'); button.hoverEnd = recorder('end')
  )");
  VXView* button = viewNamed("button");
  // Pointer move and mouse down at the window centre land inside the 50 x 50 button, making it
  // hovered and pressed for button 0.
  root->pointerMovedAtWindowPoint(glm::dvec2(0, 0), false);
  root->mouseDownAtWindowPoint(glm::dvec2(0, 0), 0, false);
  ASSERT_TRUE(button->isHovered && button->isPressed[0] && button->sawMouseDown[0]);
  takeCalls();
  run("button.hidden = true");
  EXPECT_EQ(takeCalls(), (Calls{"end", "button hidden true", "inner hidden true", "leaf hidden true"}));
  EXPECT_FALSE(button->isHovered || button->isPressed[0] || button->isPressedInside[0] || button->sawMouseDown[0]);
  EXPECT_FALSE(viewNamed("leaf")->hidden);
  // Hiding an already hidden view calls nothing.
  run("button.hidden = true");
  EXPECT_EQ(takeCalls(), Calls{});
  // A hidden ancestor stops events below it.
  EXPECT_FALSE(root->hitTestAtWindowPoint(glm::dvec2(0, 0)));
  // Showing the button again calls the three callbacks with false but not hoverStart, and the hit
  // test finds the button again.
  run("button.hidden = false");
  EXPECT_EQ(takeCalls(), (Calls{"button hidden false", "inner hidden false", "leaf hidden false"}));
  EXPECT_TRUE(root->hitTestAtWindowPoint(glm::dvec2(0, 0)));
}

// clippingView is the nearest ancestor that clips its children, never the view itself, so clipper,
// with no such ancestor, has none.
TEST_F(TreeTest, ClippingViewIsTheNearestClippingAncestor) {
  VXView* root = makeRoot(200, 100);
  auto* clipper = new RecordingView(luaState(), &screen, "clipper", &drawLog);
  root->addSubview(clipper);
  clipper->setClipChildren(true);
  auto* direct = new RecordingView(luaState(), &screen, "direct", &drawLog);
  clipper->addSubview(direct);
  auto* middle = new RecordingView(luaState(), &screen, "middle", &drawLog);
  clipper->addSubview(middle);
  auto* deep = new RecordingView(luaState(), &screen, "deep", &drawLog);
  middle->addSubview(deep);
  EXPECT_EQ(direct->clippingView, clipper);
  EXPECT_EQ(deep->clippingView, clipper);
  EXPECT_EQ(clipper->clippingView, nullptr);
  // Clipping started for each of them: drawables released to be rebuilt with clipping.
  EXPECT_EQ(drawLog, (Calls{"direct release", "middle release", "deep release"}));

  // A clipping view inside a clipping view clips its own subtree.
  drawLog.clear();
  // When middle clips too, deep's clippingView becomes middle but nothing is released, and middle
  // itself stays clipped by clipper.
  middle->setClipChildren(true);
  EXPECT_EQ(middle->clippingView, clipper);
  EXPECT_EQ(deep->clippingView, middle);
  EXPECT_EQ(drawLog, Calls{});  // deep was clipped before and still is
  // Turning middle off hands clipper back down to deep.
  middle->setClipChildren(false);
  EXPECT_EQ(deep->clippingView, clipper);

  // Switching clipping off hands down the ancestor's (none here): drawables released again.
  clipper->setClipChildren(false);
  EXPECT_EQ(direct->clippingView, nullptr);
  EXPECT_EQ(deep->clippingView, nullptr);
  EXPECT_EQ(drawLog, (Calls{"direct release", "middle release", "deep release"}));

  // Exemption from clipping rebuilds only a clipped view.
  drawLog.clear();
  // direct is exempted while clipping is switched back on. The log is cleared afterwards so that
  // only the effect of lifting the exemption shows.
  direct->setDisableClipping(true);
  clipper->setClipChildren(true);
  drawLog.clear();
  direct->setDisableClipping(false);
  // Lifting the exemption releases direct alone, because it sits under the clipping view.
  EXPECT_EQ(drawLog, Calls{"direct release"});
}

// A description is the view's own line, a "subviews:" header and then each subview's description
// in list order. So a and b follow root's line directly.
TEST_F(TreeTest, DescriptionListsTheSubviewsInOrder) {
  VXView* root = makeRoot(200, 100);
  run("a = View.new(root); a.size = vec2(1.5, 2); b = View.new(root)");
  auto line = [](const VXView* v) {
    // The address is printed as fmt prints a const void pointer, and the sizes with two decimals:
    // a's 1.5 x 2 gives (1.50,2.00).
    return fmt::format("VXView {} ({:.2f},{:.2f})\nsubviews:\n", static_cast<const void*>(v), v->size.x, v->size.y);
  };
  EXPECT_EQ(eval("root:getDescription()"), line(root) + line(viewNamed("a")) + line(viewNamed("b")));
  EXPECT_NE(line(viewNamed("a")).find("(1.50,2.00)"), std::string::npos);
}

// An error raised in a callback is logged with a "VXView:<n>" location and passed on to the Lua
// caller. The change that triggered the callback still takes effect.
TEST_F(TreeTest, ScriptErrorsInCallbacksAreLoggedAndRaised) {
  LogCapture log;
  VXView* root = makeRoot(200, 100);
  run(R"(
    a = View.new(root); b = View.new(a)
    a.hiddenStateChanged = function() error('hidden failed') end
    a.keyChanged = function() error('key failed') end
    a.wasRemoved = function() error('removal failed') end
    b.wasRemoved = recorder('b removed')
  )");
  EXPECT_NE(runError("a.hidden = true").find("hidden failed"), std::string::npos);
  EXPECT_TRUE(viewNamed("a")->hidden);  // the change stays
  run("a.hiddenStateChanged = nil; a.hidden = false");
  EXPECT_NE(runError("a:keyChangedInput(true, 65, 0, false)").find("key failed"),
            std::string::npos);
  bool hiddenLine = false, keyLine = false;
  for (const std::string& message : log.messages()) {
    // rfind with position 0 tests whether the message starts with the given text.
    hiddenLine |= message.rfind("Exception calling lua function VXView:338 ", 0) == 0;
    keyLine |= message.rfind("Exception calling lua function VXView:1286 ", 0) == 0;
  }
  EXPECT_TRUE(hiddenLine);
  EXPECT_TRUE(keyLine);
  // A failing wasRemoved still completes the removal.
  EXPECT_NE(runError("root:removeSubview(a)").find("removal failed"), std::string::npos);
  VXView* a = viewNamed("a");
  EXPECT_TRUE(a->removed && viewNamed("b")->removed);
  EXPECT_TRUE(a->subviews.empty());
  EXPECT_EQ(takeCalls(), Calls{"b removed"});
  EXPECT_TRUE(root->subviews.empty());
}

// A click callback that replaces its own slot and forces two garbage collections still runs to its
// end.
TEST_F(TreeTest, ACallbackMayReplaceItsOwnSlotWhileItRuns) {
  VXView* root = makeRoot(200, 100);
  run(R"(
    a = View.new(root); a.size = vec2(10, 10); a.masksEvents = true
    a.click = function()
      a.click = recorder('second click')
      collectgarbage(); collectgarbage()
      calls[#calls + 1] = 'first click'
    end
  )");
  // Two full clicks at the window centre, the middle of the 10 x 10 view.
  for (int i = 0; i < 2; ++i) {
    root->mouseDownAtWindowPoint(glm::dvec2(0, 0), 0, false);
    root->mouseUpAtWindowPoint(glm::dvec2(0, 0), 0);
  }
  // The second click reaches the new recorder, which logs the point (5,5), the view's centre in
  // its own coordinates.
  EXPECT_EQ(takeCalls(), (Calls{"first click", "second click (5,5)"}));
}

}  // namespace
}  // namespace ui_test

// The second table: links (made from a point, a link, a joint or a rest
// pose), joint links of a model, placement, and the frames of a link.
#include <cmath>
#include <new>

#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/link_maths.h"
#include "model/script/model_script_support.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/mt_random.h"
#include "runtime/base/text_builder.h"
#include "script/vm/program_instance.h"

namespace model {

namespace {

// Joins the text, the handler's type, " : " and the name into one message for the calling program.
// A model without a handler leaves the type empty, and without a caller nothing is reported.
void ReportMissingJoint(NativeCall* call, const char* text, ModelInstance* model, TextRef name) {
    if (call->caller == nullptr) return;
    const TextRef type = model->handler != nullptr ? model->handler->TypeEntry() : TextRef();
    TextBuilder message;
    message.Append(TextRef(text)).Append(type).Append(TextRef(" : ")).Append(name);
    call->caller->ReportError(message.Text());
}

int32_t LinkAtPoint(NativeCall* call) {
    auto* link = new (std::nothrow) ObjectLink;
    if (link == nullptr) return 0;
    // Only the translation is written; the axes stay as ObjectLink makes them.
    link->parent.translation = VectorArgument3(call, 0);
    AnswerLink(call, link);
    return 0;
}

// Follows a link source to what hangs on the same joint of its owner: the link inserted there or,
// when the owner has linked models, a joint of the first of them. A link that is no LinkSource, or
// has no owner, gives no result.
int32_t LinkOfLink(NativeCall* call) {
    auto* source = dynamic_cast<ModelBase::LinkSource*>(LinkArgument(call, 0));
    ModelInstance* owner = source != nullptr ? source->owner : nullptr;
    if (owner == nullptr) return 0;
    ObjectLink* answer = nullptr;
    // The null test keeps the first match when several links sit on the joint.
    for (const InsertedLink& inserted : owner->insertedLinks)
        if (inserted.joint == source->joint && answer == nullptr) answer = inserted.link;
    // A linked model takes precedence: its joint replaces an inserted link found above, even when
    // the joint is out of range and the answer becomes null.
    if (owner->linkedModels.count > 0) {
        // The joint counts from the first linked model's first joint; past
        // that model's joints there is no answer.
        const LinkedModel& linked = owner->linkedModels[0];
        // With firstJoint 4 and source joint 2 this is joint 6, which needs a model of at least 7
        // joints.
        const int32_t joint = linked.firstJoint + source->joint;
        ModelInstance* model = linked.model;
        const bool inRange = model != nullptr && joint >= 0 && model->evaluator != nullptr &&
                             joint < model->evaluator->JointCount();
        answer = inRange ? model->NewLinkSource(joint) : nullptr;
    }
    AnswerLink(call, answer);
    return 0;
}

int32_t LinkOfJoint(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    ObjectLink* link = model->LinkSourceByName(name);
    if (link == nullptr) {
        ReportMissingJoint(call, "missing link source: ", model, name);
        return 0;
    }
    AnswerLink(call, link);
    return 0;
}

// Makes a fixed link from the skeleton's rest data, without asking the evaluator, so the current
// pose plays no part. The answer is a plain ObjectLink and not a LinkSource, so LinkOfLink finds
// nothing to follow from it.
int32_t LinkPose(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    const SkeletonView skeleton = SkeletonView::Of(model->element);
    const int32_t joint = skeleton.FindJoint(name);
    const SkeletonJoint* record = skeleton.Joint(joint);
    // This one test also covers a name that FindJoint does not know.
    if (record == nullptr) {
        ReportMissingJoint(call, "missing link source: ", model, name);
        return 0;
    }
    auto* link = new (std::nothrow) ObjectLink;
    if (link == nullptr) return 0;
    link->parent = RestPoseInModel(skeleton, joint);
    AnswerLink(call, link);
    return 0;
}

// The first placed model whose skeleton has the joint settles the search; later models with a
// joint of that name are not tried. The report comes only when none has it.
int32_t LinkInScene(NativeCall* call) {
    ModelScene* scene = SceneArgument(call, 0);
    if (scene == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    for (ModelInstance* model : scene->placed) {
        if (model == nullptr || SkeletonView::Of(model->element).FindJoint(name) == -1) continue;
        AnswerLink(call, model->LinkSourceByName(name));
        return 0;
    }
    ReportMissing(call, "missing link source: ", name);
    return 0;
}

int32_t PlayActionInScene(NativeCall* call) {
    ModelScene* scene = SceneArgument(call, 0);
    if (scene == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    for (ModelInstance* model : scene->placed) {
        // A null entry counts as -1, the same as a model without the action; index 0 is a valid
        // action.
        const int32_t index =
            model != nullptr ? SkeletonView::Of(model->element).FindAction(name) : -1;
        if (index < 0) continue;
        // The action is started first and then pointed at the section that was found, before the
        // script receives it.
        ActionInstance* action = model->PlayAction(0, 0);
        if (action == nullptr) return 0;
        TheModelScriptHost().SelectActionSection(action, index);
        if (call->result != nullptr) call->result->SetObject(kScriptActionType, action);
        return 0;
    }
    ReportMissing(call, "missing: ", name);
    return 0;
}

// A model with a handler is moved through it, so that the handler takes part in the placement;
// only a model without one is moved directly. The natives that set a model's transform go through
// here.
void Place(ModelInstance* model, const Transform3d& t, bool relative) {
    if (model->handler != nullptr)
        model->handler->SetTransform(t, relative);
    else
        model->SetTransform(t, relative);
}

int32_t WriteLocation(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    ObjectLink* link = LinkArgument(call, 1);
    // The link's frame is taken at the time of the call, and the placement is absolute.
    if (model != nullptr && link != nullptr) Place(model, link->WorldFrame(), false);
    return 0;
}

int32_t InsertLink(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    // The link is the third argument. It is tested before the name is read, so a missing model or
    // link ends the call silently and only a refused insertion is reported.
    ObjectLink* link = LinkArgument(call, 2);
    if (model == nullptr || link == nullptr) return 0;
    const TextRef name = TextArgument(call, 1);
    if (!model->InsertLinkAt(name, link, false))
        ReportMissingJoint(call, "missing link target: ", model, name);
    return 0;
}

int32_t BreakLinkSource(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0))
        model->BreakLinkSource(TextArgument(call, 1));
    return 0;
}

int32_t BreakLinkTarget(NativeCall* call) {
    if (ModelInstance* model = ModelArgument(call, 0))
        model->BreakLinkTarget(TextArgument(call, 1));
    return 0;
}

int32_t ClearLink(NativeCall* call) {
    // Only marks the link as broken; the object is not deleted here, and the script may still hold
    // it.
    if (ObjectLink* link = LinkArgument(call, 0)) link->broken = 1;
    return 0;
}

int32_t WriteActive(NativeCall* call) {
    if (ObjectLink* link = LinkArgument(call, 0)) link->active = NumberArgument(call, 1) != 0.0f;
    return 0;
}

// Whether the model's root was placed.
bool RootIsSet(const ModelInstance* model) {
    // An evaluator counts only when it has a skeleton with at least one joint; otherwise the
    // model's own flag decides.
    const SkeletonEvaluator* evaluator = model->evaluator;
    if (evaluator != nullptr && evaluator->Skeleton() != nullptr && evaluator->JointCount() > 0)
        return evaluator->IsRootSet();
    return (model->flags & kModelNotPlaced) == 0;
}

// Shared by the absolute and the relative position writes, which build the same transform and
// differ only in the flag passed on.
void PlaceAt(NativeCall* call, bool relative) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return;
    Transform3d t;
    t.SetScaledIdentity(1.0);
    // A placed root keeps its rotation and scale, and only the translation is new. A root that was
    // never placed starts from identity axes.
    if (RootIsSet(model)) t.axes = model->RootTransform()->axes;
    t.translation = VectorArgument3(call, 1);
    Place(model, t, relative);
}

int32_t WritePosition(NativeCall* call) {
    PlaceAt(call, false);
    return 0;
}

int32_t WriteRelativePosition(NativeCall* call) {
    PlaceAt(call, true);
    return 0;
}

// The rotation goes: the axes become the scale factors alone.
int32_t WriteScale(NativeCall* call) {
    // The counterpart of PlaceAt: here the position is kept and the axes are replaced. A scale of
    // (2, 1, 0.5) gives axisX {2, 0, 0} and axisZ {0, 0, 0.5}.
    ModelInstance* model = ModelArgument(call, 0);
    if (model == nullptr) return 0;
    const Vector3d scale = VectorArgument3(call, 1);
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.axes.axisX = {scale.x, 0.0, 0.0};
    t.axes.axisY = {0.0, scale.y, 0.0};
    t.axes.axisZ = {0.0, 0.0, scale.z};
    t.translation = {0.0, 0.0, 0.0};
    // A model not placed yet is scaled at the origin.
    if (RootIsSet(model)) t.translation = model->RootTransform()->translation;
    Place(model, t, false);
    return 0;
}

// Moves the root through the evaluator and not through Place, so a model without an evaluator
// stays where it is.
int32_t TranslateRoot(NativeCall* call) {
    ModelInstance* model = ModelArgument(call, 0);
    if (model != nullptr && model->evaluator != nullptr)
        model->evaluator->Translate(VectorArgument3(call, 1));
    return 0;
}

// Moves the parent frame so that the link itself, local offset included, lands on the target. With
// identity parent axes, a local translation of (1, 0, 0) and a target of (5, 0, 0), the parent
// goes to (4, 0, 0) and the link stands at 4 + 1 = 5.
int32_t WriteLinkPosition(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    if (link == nullptr) return 0;
    // world = parent axes x local translation + parent translation.
    Vector3d offset;
    link->parent.axes.MultiplyVector(link->local.translation, offset);
    const Vector3d target = VectorArgument3(call, 1);
    link->parent.translation = {target.x - offset.x, target.y - offset.y, target.z - offset.z};
    return 0;
}

int32_t WriteLinkPositionOfLink(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    ObjectLink* other = LinkArgument(call, 1);
    if (link != nullptr && other != nullptr)
        link->parent.translation = other->WorldFrame().translation;
    return 0;
}

// Angle x about axis (y, z, w); false for a zero axis.
bool RotationArgument(NativeCall* call, int32_t i, Basis3d& out) {
    // The angle is in radians: (1.5708, 0, 1, 0) is a quarter turn about y. The axis need not have
    // unit length, as AxisAngleRotation normalises it.
    return AxisAngleRotation(
        VectorComponent(call, i, 0),
        {VectorComponent(call, i, 1), VectorComponent(call, i, 2), VectorComponent(call, i, 3)},
        out);
}

int32_t WriteLinkRotation(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    Basis3d rotation;
    // A zero axis leaves the old axes in place. Only the parent frame is written, so the link's
    // local rotation still applies on top.
    if (link != nullptr && RotationArgument(call, 1, rotation)) link->parent.axes = rotation;
    return 0;
}

int32_t RotateLink(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    Basis3d rotation;
    // Adds to the present rotation where WriteLinkRotation replaces it: two quarter turns about
    // one axis make a half turn. The new turn is applied after the old one, so its axis is read in
    // the outer space and not along the link's own axes.
    if (link != nullptr && RotationArgument(call, 1, rotation))
        link->parent.axes = RotatedAxes(rotation, link->parent.axes);
    return 0;
}

int32_t WriteLinkRotationOfLink(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    ObjectLink* other = LinkArgument(call, 1);
    if (link != nullptr && other != nullptr) link->parent.axes = other->WorldFrame().axes;
    return 0;
}

int32_t AlignGravity(NativeCall* call) {
    // Resets only the local axes; the parent frame keeps its rotation, and the local translation
    // stays.
    if (ObjectLink* link = LinkArgument(call, 0)) link->local.axes.SetScaledIdentity(1.0);
    return 0;
}

int32_t AlignGravityRandom(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    if (link == nullptr) return 0;
    // The result needs no test: the axis is a fixed unit vector and the angle is finite, so the
    // axes are always written. The local rotation is replaced, not added to.
    AxisAngleRotation(RandomTurn(g_random), {0.0, 1.0, 0.0}, link->local.axes);
    return 0;
}

int32_t ReadLinkPosition(NativeCall* call) {
    if (ObjectLink* link = LinkArgument(call, 0))
        AnswerVector3(call, link->WorldFrame().translation);
    return 0;
}

// This and the two natives below hand over one axis of the world frame as it stands. It is not
// normalised here, so a scale in the frame shows in its length.
int32_t ReadDirectionX(NativeCall* call) {
    if (ObjectLink* link = LinkArgument(call, 0))
        AnswerVector3(call, link->WorldFrame().axes.axisX);
    return 0;
}

int32_t ReadDirectionY(NativeCall* call) {
    if (ObjectLink* link = LinkArgument(call, 0))
        AnswerVector3(call, link->WorldFrame().axes.axisY);
    return 0;
}

int32_t ReadDirectionZ(NativeCall* call) {
    if (ObjectLink* link = LinkArgument(call, 0))
        AnswerVector3(call, link->WorldFrame().axes.axisZ);
    return 0;
}

int32_t ReadQuaternion(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    if (link == nullptr || call->result == nullptr) return 0;
    // The components go out as x, y, z, w. Identity axes have the trace 3, so s = 2 * sqrt(4) = 4
    // and the answer is (0, 0, 0, 1).
    const QuaternionValues q = QuaternionOfAxes(link->WorldFrame().axes);
    const float components[4] = {float(q.x), float(q.y), float(q.z), float(q.w)};
    call->result->SetVector(4, components);
    return 0;
}

int32_t WriteQuaternion(NativeCall* call) {
    ObjectLink* link = LinkArgument(call, 0);
    if (link == nullptr) return 0;
    const QuaternionValues q = {VectorComponent(call, 1, 0), VectorComponent(call, 1, 1),
                                VectorComponent(call, 1, 2), VectorComponent(call, 1, 3)};
    // The quaternion may have any length but zero, as it is normalised first: (0, 0, 0, 2) gives
    // identity axes. A zero quaternion returns false and leaves the parent axes as they were, so
    // the result needs no test.
    AxesOfQuaternion(q, link->parent.axes);
    return 0;
}

}  // namespace

// Pairs each native with its script name and argument kinds. The functions read their arguments by
// position, so a change to a list here must be matched in the function. Names repeat on purpose:
// the four "LinkSource" entries differ in their argument kinds, and 'w' sets the writing of
// "q_rotation" apart from the reading. The array size is fixed by kLinkFunctionCount; an entry too
// many does not compile, and one too few leaves an empty record at the end.
const NativeFunctionRecord kLinkFunctions[kLinkFunctionCount] = {
    {LinkAtPoint, 'c', "LinkSource", {kArgVector3}},
    {LinkOfLink, 'c', "LinkSource", {kArgLink}},
    {LinkOfJoint, 'c', "LinkSource", {kArgModel, kArgText}},
    {LinkPose, 'c', "LinkPose", {kArgModel, kArgText}},
    {LinkInScene, 'c', "LinkSource", {kArgScene, kArgText}},
    {PlayActionInScene, 'c', "PlayAction", {kArgScene, kArgText}},
    {WriteLocation, 'w', "Location", {kArgModel, kArgLink}},
    {InsertLink, 0, "InsertLink", {kArgModel, kArgText, kArgLink}},
    {BreakLinkSource, 0, "BreakLinkSource", {kArgModel, kArgText}},
    {BreakLinkTarget, 0, "BreakLinkTarget", {kArgModel, kArgText}},
    {ClearLink, 0, "Clear", {kArgLink}},
    {WriteActive, 'w', "Active", {kArgLink, kArgNumber}},
    {WritePosition, 'w', "Position", {kArgModel, kArgVector3}},
    {WriteScale, 'w', "Scale", {kArgModel, kArgVector3}},
    {TranslateRoot, 0, "Transform", {kArgModel, kArgVector3}},
    {WriteRelativePosition, 'w', "RelativePosition", {kArgModel, kArgVector3}},
    {WriteLinkPosition, 'w', "position", {kArgLink, kArgVector3}},
    {WriteLinkPositionOfLink, 'w', "position", {kArgLink, kArgLink}},
    {WriteLinkRotation, 'w', "rotation", {kArgLink, kArgVector4}},
    {RotateLink, 0, "rotate", {kArgLink, kArgVector4}},
    {WriteLinkRotationOfLink, 'w', "rotation", {kArgLink, kArgLink}},
    {AlignGravity, 0, "align_gravity", {kArgLink}},
    {AlignGravityRandom, 0, "align_gravity_random", {kArgLink}},
    {ReadLinkPosition, 0, "position", {kArgLink}},
    {ReadDirectionX, 0, "direction_x", {kArgLink}},
    {ReadDirectionY, 0, "direction_y", {kArgLink}},
    {ReadDirectionZ, 0, "direction_z", {kArgLink}},
    {ReadQuaternion, 0, "q_rotation", {kArgLink}},
    {WriteQuaternion, 'w', "q_rotation", {kArgLink, kArgVector4}},
};

}  // namespace model

/*
 * Builds and reads the result trees shown after a scan, in one of three kinds of view chosen by
 * the scan type: 0 is the folder path view, 1 the file type view, and 2 to 4 the date views.
 * GetScanTreeNodeData fills the top-level list and hands it to the builder of the current view.
 * The GetXInfoToArray methods then list what a chosen item holds, dispatching on that item's own
 * type. The state methods set each date month's or type group's tick state from the check status
 * of its files.
 */
#include "services/ResultTrees.h"

#include "engine/include/FileNode.h"
#include "platform/Localization.h"
#include "services/CPPPublic.h"
#include "services/NodeWalk.h"
#include "services/TimeMgr.h"
#include "services/TypeMgr.h"
#include "services/UIScan.h"

#include <unordered_set>

int VXResultTrees::GetScanTreeNodeData(VXUIScan& scan, OpNodeList* array, bool clear) {
    if (!array) return 0;
    const int view = scan.GetScanType();
    // Marked unfinished while the list is rebuilt and set finished again below; the return value
    // is always 0, even when there are no roots.
    scan.SetOpTreeFinished(0);
    const std::vector<IFileNode*> roots = scan.GetFileSystemNode();
    // A root listed no more (a deep scan's root whose files all lie in the
    // quick listing kept beside it once the scan was stopped or cut short)
    // leaves the path view: its folders would stand there empty, beside the
    // root that holds their files.
    if (view == 0 && !roots.empty()) {
        const std::unordered_set<IFileNode*> listed(roots.begin(), roots.end());
        std::erase_if(*array, [&listed](const OpNodeEntry& e) {
            return e.isItem() && e.item()->fileNode() && !listed.count(e.item()->fileNode());
        });
    }
    for (IFileNode* root : roots) {
        if (!root) continue;
        // With clear, every root is shown and unticked again before the view is built.
        if (clear) {
            root->ShowNode(1);
            root->SetCheck(CHECK_NONE);
        }
        // A root already held by an item is not added twice, so calling this again on the same
        // list keeps one item per root.
        if (view == 0 && !IsFileNode(root, *array)) {
            TreeNodeData data;
            data.isDirectory = static_cast<std::uint32_t>(root->IsDirectory());
            data.isDeleted = static_cast<std::uint32_t>(root->IsDeleted());
            data.isFileSystem = 1;
            data.node = root;
            OpNodeRef item = OpNodeData::initWithNodeData(data);
            item->setExpandAble(1);
            array->emplace_back(item);
        }
    }
    // Runs whether or not roots were found, so a type or date view is still refreshed from the
    // session's results.
    AddNodeToArr(scan, *array);
    scan.SetOpTreeFinished(1);
    return 0;
}

void VXResultTrees::AddNodeToArr(VXUIScan& scan, OpNodeList& array) {
    switch (scan.GetScanType()) {
    case 0: AddPathNodeToArray(array); break;
    case 1: AddTypeNodeToArr(scan, array); break;
    case 2:
    case 3:
    case 4: AddDateNodeToArray(scan, array); break;
    default: break;
    }
}

bool VXResultTrees::IsFileNode(IFileNode* node, const OpNodeList& array) {
    for (const OpNodeEntry& e : array)
        if (e.isItem() && e.item()->fileNode() == node) return true;
    return false;
}

void VXResultTrees::AddPathNodeToArray(OpNodeList& array) {
    // Depth first over the items, without recursion. An item whose node is
    // already held by an item above it (a damaged link back up the tree) is
    // not walked again.
    struct Visit {
        OpNodeRef item;
        std::vector<IFileNode*> above; // nodes of the items above, this one included
    };
    std::vector<Visit> stack;
    // Pushed in reverse, so the first item is popped and walked first, keeping the list's order.
    for (auto it = array.rbegin(); it != array.rend(); ++it)
        if (it->isItem()) stack.push_back({it->item(), {}});
    while (!stack.empty()) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        const OpNodeRef& item = visit.item;
        IFileNode* node = item->fileNode();
        if (node) {
            bool looped = false;
            for (IFileNode* a : visit.above) looped = looped || a == node;
            // A node already met on this branch, or a branch kMaxNodeDepth items deep, is skipped
            // together with everything below it, so a loop cannot make the walk run forever.
            if (looped || visit.above.size() >= static_cast<std::size_t>(kMaxNodeDepth)) continue;
            visit.above.push_back(node);
        }
        if (node && item->isExpandAble()) {
            // Holds the nodes the item's children already point to, so a second walk adds only
            // folders that are new since the last one.
            std::unordered_set<IFileNode*> held;
            if (const OpNodeList* children = item->children())
                for (const OpNodeEntry& e : *children)
                    if (e.isItem()) held.insert(e.item()->fileNode());
            ForEachSibling(node->GetFirstChild(), [&](IFileNode* child) {
                // Only shown folders become items here; files are listed on demand by
                // GetPathInfoToArray.
                if (child->IsDirectory() && child->IsNodeShow() && held.insert(child).second) {
                    TreeNodeData data;
                    data.node = child;
                    OpNodeRef folder = OpNodeData::initWithNodeData(data);
                    folder->setExpandAble(1);
                    folder->setParent(item);
                    item->ensureChildren().emplace_back(folder);
                }
                return true;
            });
        }
        if (const OpNodeList* children = item->children())
            for (auto it = children->rbegin(); it != children->rend(); ++it)
                if (it->isItem()) stack.push_back({it->item(), visit.above});
    }
}

void VXResultTrees::AddTypeNodeToArr(VXUIScan& scan, OpNodeList& array) {
    // The type view is rebuilt in full from the type manager each time, and whatever the list held
    // before is dropped.
    array.clear();
    VXTypeMgr& types = VXTypeMgr::share();
    types.refreshTypeTree(scan.Session()->Results());
    for (OpNodeEntry& root : types.getRootNode()) array.push_back(std::move(root));
}

void VXResultTrees::AddDateNodeToArray(VXUIScan& scan, OpNodeList& array) {
    const int view = scan.GetScanType();
    // Only the first call makes the root. It holds no file node, its name is chosen by view (3
    // modify, 4 last access, otherwise create), and later calls refresh the tree under it.
    if (array.empty()) {
        TreeNodeData data;
        data.isDirectory = 1;
        data.isDeleted = 1;
        OpNodeRef root = OpNodeData::initWithNodeData(data);
        root->setFadeName(salvor::platform::localizedString(view == 3   ? "MODIFY_TIME_ROOT_NAME"
                                                            : view == 4 ? "LAST_ACCESS_TIME_ROOT_NAME"
                                                                        : "CREATE_TIME_ROOT_NAME"));
        root->ensureChildren();
        root->setExpandAble(1);
        root->setType(view);
        array.emplace_back(root);
    }
    if (array.front().isItem()) VXTimeMgr::share().refreshTimeTree(array.front().item(), view, scan.Session()->Results());
}

int VXResultTrees::GetFileNodeToArray(OpNodeList& out, const OpNodeRef& item) {
    if (!item) return 0;
    switch (item->type()) {
    case 0: return GetPathInfoToArray(out, item);
    case 1: return GetTypeInfoToArray(out, item);
    case 2:
    case 3:
    case 4: return GetDateInfoToArray(out, item);
    default: return 0;
    }
}

int VXResultTrees::GetPathInfoToArray(OpNodeList& out, const OpNodeRef& item) {
    // Only direct items are listed. The result is 1 when at least one shown file lies directly
    // under the item's node and 0 when none does; subfolders are left out.
    if (!item || !item->isDirect()) return 0;
    item->ensureChildren();
    out.clear();
    if (IFileNode* node = item->fileNode())
        ForEachSibling(node->GetFirstChild(), [&](IFileNode* child) {
            if (!child->IsDirectory() && child->IsNodeShow()) out.emplace_back(child);
            return true;
        });
    return out.empty() ? 0 : 1;
}

int VXResultTrees::GetTypeInfoToArray(OpNodeList& out, const OpNodeRef& item) {
    if (!item) return 0;
    out.clear();
    // A top-level type group other than the "other" group answers 1 with an empty list; any other
    // item yields a copy of its children and 0.
    if (!item->parent() && !VXTypeMgr::share().isOtherNode(item)) return 1;
    if (const OpNodeList* children = item->children()) out = *children;
    return 0;
}

int VXResultTrees::GetDateInfoToArray(OpNodeList& out, const OpNodeRef& item) {
    if (!item) return 0;
    item->ensureChildren();
    out.clear();
    // The date root and year items list nothing. A year item is recognised because its name equals
    // the four-digit year of its own time, for example "2019"; a month item's name differs from
    // that, so it returns its files.
    if (!item->parent()) return 0;
    int year = 0;
    VXCPPPublic::instance().GetYearMonthByTimeT(&year, nullptr,
                                                item->type() == 3 ? item->modifytime() : item->createtime());
    if (item->name() == QString::asprintf("%04d", year)) return 0;
    out = *item->children();
    return 0;
}

std::size_t VXResultTrees::GetNodeChildrenCnt(const OpNodeRef& item) {
    if (!item || !item->children()) return 0;
    // Only the root of a create or modify date view sums over its years. An item whose first
    // non-item child is met adds its whole child list once and stops. For example, a year with
    // months holding 2, 5 and 0 files counts 7.
    const bool dateRoot = !item->parent() && (item->type() == 2 || item->type() == 3);
    std::size_t total = 0;
    for (const OpNodeEntry& child : *item->children()) {
        if (dateRoot && child.isItem()) {
            total += GetNodeChildrenCnt(child.item());
        } else if (child.isItem()) {
            total += child.item()->children() ? child.item()->children()->size() : 0;
        } else {
            total += item->children()->size();
            break;
        }
    }
    return total;
}

void VXResultTrees::setNodeState(const OpNodeRef& month, const std::vector<IFileNode*>& files) {
    if (!month) return;
    // Check statuses are summed over shown files only. A sum of 0 leaves the month unticked (0); a
    // sum of twice the shown count, where every file is at 2, ticks it fully (2); anything else
    // leaves it partly ticked (1).
    long long sum = 0, shown = 0;
    for (IFileNode* node : files) {
        if (!node || !node->IsNodeShow()) continue;
        const int s = node->GetCheckedStatus();
        sum += s;
        ++shown;
        // Files 2 then 0 give state 1 after the first file; the second makes the mix certain, so
        // the loop stops early. The sum 2 is below 2 × 2, so the month stays at 1.
        if (s >= 1)
            month->setNodeState(1);
        else if (sum >= 1 && month->state() == 1)
            break; // ticked and unticked files both seen
    }
    if (sum == 0)
        month->setNodeState(0);
    else if (sum == 2 * shown)
        month->setNodeState(2);
}

void VXResultTrees::RefreshTimeTreeState(VXUIScan& scan, const OpNodeList& dateRoots) {
    const std::shared_ptr<ScanSession> session = scan.Session();
    for (const OpNodeEntry& root : dateRoots) {
        if (!root.isItem() || !root.item()->children()) continue;
        for (const OpNodeEntry& year : OpNodeList(*root.item()->children())) {
            if (!year.isItem() || !year.item()->children()) continue;
            for (const OpNodeEntry& month : OpNodeList(*year.item()->children())) {
                if (!month.isItem()) continue;
                const OpNodeRef& group = month.item();
                const int view = group->type();
                int y = 0, m = 0;
                // The month's year and month come from its modify time in view 3 and its create
                // time otherwise, and they select the files the results list under that month.
                VXCPPPublic::instance().GetYearMonthByTimeT(&y, &m, view == 3 ? group->modifytime() : group->createtime());
                setNodeState(group, session->Results().DateFiles(view == 3 ? 3 : 2, y, m));
            }
        }
    }
}

void VXResultTrees::RefreshTypeTreeState(const OpNodeRef& item) {
    // A null item refreshes the state of the whole type tree.
    if (item)
        VXTypeMgr::share().setNodeState(item);
    else
        VXTypeMgr::share().refreshTypeTreeState();
}

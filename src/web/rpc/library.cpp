#include "web/rpc/library.h"

#include <algorithm>

#include "app/log.h"
#include "app/printf.h"
#include "grpcweb/codec.h"
#include "task/backups.h"
#include "task/describe.h"
#include "task/errors.h"
#include "task/look_compress.h"
#include "task/task_manager.h"
#include "util/folders.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/walk.h"
#include "web/rpc/echo.h"
#include "web/rpc/methods.h"

namespace zem::rpc {
namespace {

library::ImageRecord::State StateOf(const task::ImageState& s) {
  if (s.inWork) return library::ImageRecord::IN_WORK;
  if (s.queued) return library::ImageRecord::QUEUED;
  return library::ImageRecord::IDLE;
}

library::PathCheck::Kind KindOf(util::RootKind k) {
  switch (k) {
    case util::RootKind::kMissing:
      return library::PathCheck::MISSING;
    case util::RootKind::kFolder:
      return library::PathCheck::FOLDER;
    case util::RootKind::kImageFile:
      return library::PathCheck::IMAGE_FILE;
    case util::RootKind::kOtherFile:
      return library::PathCheck::OTHER_FILE;
    case util::RootKind::kLinkToFolder:
      return library::PathCheck::LINK;
    case util::RootKind::kUnreadable:
      return library::PathCheck::UNREADABLE;
  }
  return library::PathCheck::UNREADABLE;
}

library::RestoreOutcome::Kind KindOf(const Error& err) {
  if (!err) return library::RestoreOutcome::RESTORED;
  if (err.Is(task::errorUnknownImage)) return library::RestoreOutcome::NOT_FOUND;
  if (err.Is(task::errorNotCompressed)) return library::RestoreOutcome::NOT_COMPRESSED;
  if (err.Is(task::errorFileChanged) || err.Is(task::errorFileInUse)) return library::RestoreOutcome::FILE_CHANGED;
  if (err.Is(task::errorBackupGone)) return library::RestoreOutcome::BACKUP_GONE;
  if (err.Is(task::errorDamagedBackup)) return library::RestoreOutcome::BACKUP_DAMAGED;
  return library::RestoreOutcome::FAILED;
}

}  // namespace

Error LibraryServer::List(const library::ListRequest& req, const StreamPtr<library::ListResponse>& stream) {
  auto manager = task::GetManager();
  if (!manager) return {};
  const size_t batch = req.batch_size() == 0 ? kListBatchDefault : std::min<size_t>(req.batch_size(), kListBatchMax);
  // Paged by id: records included meanwhile come at the end, none twice.
  uint64_t after = req.after_id();
  for (;;) {
    std::vector<task::ImageState> page = manager->List(after, batch);
    if (page.empty()) return {};
    library::ListResponse msg;
    msg.mutable_images()->Reserve(static_cast<int>(page.size()));
    for (const task::ImageState& s : page) {
      library::ImageRecord* r = msg.add_images();
      r->set_id(s.id);
      r->set_path(util::MakeUtf8Valid(s.path));
      r->set_original_size(s.originalSize);
      if (s.isCompressed) r->set_compressed_size(s.compressedSize);
      r->set_compressed(s.isCompressed);
      r->set_state(StateOf(s));
      r->set_backed_up(s.hasBackup);
      if (!s.resultPath.empty()) r->set_result_path(util::MakeUtf8Valid(s.resultPath));
      r->set_look(s.look);
    }
    after = page.back().id;
    // A client that has gone ends the listing; the next page is not worth making.
    if (stream->Send(msg)) return {};
    if (page.size() < batch) return {};
  }
}

Result<library::CheckPathsResponse> LibraryServer::CheckPaths(web::CallContext&,
                                                              const library::CheckPathsRequest& req) {
  library::CheckPathsResponse resp;
  for (const std::string& p : req.paths()) {
    util::RootInfo info = util::InspectRoot(p);
    library::PathCheck* c = resp.add_checks();
    c->set_path(p);
    c->set_kind(KindOf(info.kind));
    if (info.err) c->set_error(util::MakeUtf8Valid(info.err.text()));
  }
  return resp;
}

Result<library::RestoreResponse> LibraryServer::Restore(web::CallContext&, const library::RestoreRequest& req) {
  log::Plain(EchoLine("Library.Restore", req));
  auto manager = task::GetManager();
  if (!manager) return grpcweb::StatusError(grpcweb::kUnknown, "the task manager is not running");
  const std::vector<task::Manager::RestoreOutcome> done =
      manager->RestoreEach(std::vector<uint64_t>(req.ids().begin(), req.ids().end()));
  library::RestoreResponse resp;
  resp.mutable_outcomes()->Reserve(static_cast<int>(done.size()));
  for (const task::Manager::RestoreOutcome& o : done) {
    library::RestoreOutcome* r = resp.add_outcomes();
    r->set_id(o.id);
    r->set_kind(KindOf(o.err));
    if (o.err) r->set_error(util::MakeUtf8Valid(o.err.text()));
  }
  return resp;
}

Result<library::DescribeResponse> LibraryServer::Describe(web::CallContext&, const library::DescribeRequest& req) {
  auto manager = task::GetManager();
  if (!manager) return grpcweb::StatusError(grpcweb::kUnknown, "the task manager is not running");
  library::DescribeResponse resp;
  resp.mutable_details()->Reserve(req.ids_size());
  for (uint64_t id : req.ids()) {
    library::ImageDetails* d = resp.add_details();
    d->set_id(id);
    const task::TaskImagePtr ti = manager->GetImage(id);
    if (!ti) continue;
    const task::ImageDetails got = task::DescribeImage(*ti);
    d->set_found(true);
    d->set_width(got.width);
    d->set_height(got.height);
    d->set_orientation(got.orientation);
    d->set_result_width(got.resultWidth);
    d->set_result_height(got.resultHeight);
    d->set_error(util::MakeUtf8Valid(got.error));
  }
  return resp;
}

Result<library::StopResponse> LibraryServer::Stop(web::CallContext&, const library::StopRequest& req) {
  log::Plain(EchoLine("Library.Stop", req));
  auto manager = task::GetManager();
  if (!manager) return grpcweb::StatusError(grpcweb::kUnknown, "the task manager is not running");
  const std::vector<uint64_t> stopped = manager->Stop(std::vector<uint64_t>(req.ids().begin(), req.ids().end()));
  library::StopResponse resp;
  resp.mutable_stopped_ids()->Assign(stopped.begin(), stopped.end());
  return resp;
}

Result<library::CompressToLookResponse> LibraryServer::Compress(web::CallContext&,
                                                                const library::CompressToLookRequest& in) {
  library::CompressToLookRequest req = in;
  req.mutable_options();  // absent options read as all-zero ones, and the echo shows them
  log::Plain(EchoLine("Library.Compress", req));
  auto manager = task::GetManager();
  if (!manager) return grpcweb::StatusError(grpcweb::kUnknown, "the task manager is not running");
  library::CompressToLookResponse resp;
  double distance = req.look().distance();
  if (distance == 0) {
    switch (req.look().named()) {
      case library::Look::HIGH:
        distance = task::DistanceOf(task::LookName::High);
        break;
      case library::Look::BALANCED:
        distance = task::DistanceOf(task::LookName::Balanced);
        break;
      case library::Look::SMALL:
        distance = task::DistanceOf(task::LookName::Small);
        break;
      default:
        distance = 0;
    }
  } else if (!(distance >= task::kMinLookDistance && distance <= task::kMaxLookDistance)) {
    resp.set_error(Format("the look %.2f is not a distance from %.2f to %.2f", distance, task::kMinLookDistance,
                          task::kMaxLookDistance));
    return resp;
  }
  manager->Compress(std::vector<uint64_t>(req.ids().begin(), req.ids().end()),
                    std::make_shared<const CompressOptions>(req.options()), distance);
  resp.set_distance(distance);
  return resp;
}

Result<library::MakeFoldersResponse> LibraryServer::MakeFolders(web::CallContext&,
                                                                const library::MakeFoldersRequest& req) {
  log::Plain(EchoLine("Library.MakeFolders", req));
  library::MakeFoldersResponse resp;
  for (const std::string& p : req.paths()) {
    library::FolderMade* f = resp.add_folders();
    f->set_path(p);
    if (Error err = util::MakeFolder(p)) f->set_error(util::MakeUtf8Valid(err.text()));
  }
  return resp;
}

Result<library::ListFoldersResponse> LibraryServer::ListFolders(web::CallContext&,
                                                                const library::ListFoldersRequest& req) {
  const std::string home = util::HomeFolder();
  const util::FolderListing listing = util::ListFolder(req.path().empty() ? home : req.path());
  library::ListFoldersResponse resp;
  resp.set_home(util::MakeUtf8Valid(home));
  if (listing.err) {
    resp.set_path(util::MakeUtf8Valid(listing.path.empty() ? req.path() : listing.path));
    resp.set_error(util::MakeUtf8Valid(listing.err.text()));
    return resp;
  }
  resp.set_path(util::MakeUtf8Valid(listing.path));
  if (listing.path != "/") resp.set_parent(util::MakeUtf8Valid(path::Dir(listing.path)));
  resp.set_image_count(listing.imageCount);
  resp.mutable_folders()->Reserve(static_cast<int>(listing.folders.size()));
  for (const util::SubFolder& sub : listing.folders) {
    library::FolderEntry* f = resp.add_folders();
    f->set_name(util::MakeUtf8Valid(sub.name));
    f->set_path(util::MakeUtf8Valid(path::Join({listing.path, sub.name})));
    f->set_image_count(sub.imageCount);
    f->set_has_subfolders(sub.hasSubfolders);
    f->set_partial(sub.partial);
  }
  return resp;
}

grpcweb::ServiceDesc RegisterLibraryServer(std::shared_ptr<LibraryServer> impl) {
  grpcweb::ServiceDesc d;
  d.name = "zem.library.Library";
  d.methods.push_back(StreamingMethod("List", impl, &LibraryServer::List));
  d.methods.push_back(UnaryMethod("CheckPaths", impl, &LibraryServer::CheckPaths));
  d.methods.push_back(UnaryMethod("Restore", impl, &LibraryServer::Restore));
  d.methods.push_back(UnaryMethod("Describe", impl, &LibraryServer::Describe));
  d.methods.push_back(UnaryMethod("Stop", impl, &LibraryServer::Stop));
  d.methods.push_back(UnaryMethod("MakeFolders", impl, &LibraryServer::MakeFolders));
  d.methods.push_back(UnaryMethod("ListFolders", impl, &LibraryServer::ListFolders));
  d.methods.push_back(UnaryMethod("Compress", impl, &LibraryServer::Compress));
  return d;
}

}  // namespace zem::rpc

#pragma once
// What a client reports about the temporary objects it makes and removes in
// the block-storage service. A task's journal listens, so that a run killed
// at any point leaves a record of every object it may have made.
#include <string>
#include <utility>
#include <vector>

namespace kestrel::openstack {

/// Kinds of temporary objects a task makes: snapshots and volumes in the
/// block-storage service, the server of a restore in the compute service,
/// images (a backup's copy of a root disk, a restore's upload) in the image service.
enum class ObjectKind { snapshot, volume, server, image };

/// The kind's word in journals and messages: "snapshot", "volume", "server", "image".
[[nodiscard]] const char* object_kind_word(ObjectKind kind);
/// The kind a word names; false for any other word.
[[nodiscard]] bool object_kind_of(const std::string& word, ObjectKind& kind);

/// Metadata pairs of an object, in the order they are sent.
using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

/// Interface set on a client (curlAPI_base::watch); no method makes a request.
class ObjectWatch {
public:
    virtual ~ObjectWatch() = default;
    /// Metadata every object the client makes carries: the task's mark.
    [[nodiscard]] virtual const MetadataPairs& mark() const = 0;
    /// Before a create request is sent; false (logged) stops the request.
    [[nodiscard]] virtual bool creating(ObjectKind kind) = 0;
    /// The service answered with the new object's id.
    virtual void created(ObjectKind kind, const std::string& id) = 0;
    /// The service answered that it made nothing.
    virtual void refused(ObjectKind kind) = 0;
    /// The service accepted the deletion, or no longer knows the object.
    virtual void deleted(ObjectKind kind, const std::string& id) = 0;
    /// Whether `id` is an object of `kind` the watch was told of (created).
    [[nodiscard]] virtual bool knows(ObjectKind /*kind*/, const std::string& /*id*/) const { return false; }
};

/// A "metadata" JSON object: `own` without the keys the mark sets, then the
/// watch's mark (none without a watch).
[[nodiscard]] std::string marked_metadata(const MetadataPairs& own, const ObjectWatch* watch);

}  // namespace kestrel::openstack

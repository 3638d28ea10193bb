// Block-storage operations against the fake cloud: volume records, creation
// bodies, deletion, attachments, the detach wait and snapshots.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "openstack_api/ops_fixture.h"
#include "openstack_api/test_samples.h"
#include "support/poll_limit.h"

namespace json = boost::json;
using kestrel::openstack::volume_attachment_status;
using kestrel_test::AnswerCase;

namespace {

// Fixture for block-storage tests. Its helpers seed volumes, attach them to the client's VM and
// tell from the fake cloud's state whether a volume was deleted.
class VolumeOps : public kestrel_test::CloudOps {
protected:
    // Seeds `count` available volumes; their ids.
    std::vector<std::string> seed_volumes(int count) {
        std::string volumes_json;
        // Builds comma-separated volume objects, the comma only before every item after the first.
        // With count 2 it gives {"size": 1, "name": "v0"},{"size": 1, "name": "v1"}.
        for (int i = 0; i < count; ++i) volumes_json += std::string(i ? "," : "") + R"({"size": 1, "name": "v)" + std::to_string(i) + "\"}";
        std::vector<std::string> ids;
        const json::value seeded = seed("{\"volumes\": [" + volumes_json + "]}");
        // The seed answer lists the created volume ids under "volumes", in seeding order.
        for (const auto& id : seeded.at("volumes").as_array()) ids.emplace_back(id.as_string());
        return ids;
    }
    // Attaches each volume to the Kestrel VM; the attachment list.
    std::vector<volume_attachment_status> attach_all(const std::vector<std::string>& ids) {
        std::vector<volume_attachment_status> list;
        for (const auto& id : ids) {
            EXPECT_EQ(api().attach_volume(settings_.kestrel_vm_id, id), 0) << log_.dump();
            // Each entry starts with attached set to true, the state detach_volumes expects to
            // change.
            list.push_back({id, true});
        }
        // Runs after all attachments so each volume gets exactly one read. The read's result is
        // ignored because it only advances the volume's state.
        for (const auto& id : ids) {
            std::string status;
            (void)api().get_volume_status(id, status);  // attaching -> in-use
        }
        return list;
    }
    // A volume counts as removed when the state no longer lists it (volume_state gives "") or it
    // is still shown as "deleting".
    bool gone(const std::string& id) {
        const std::string status = volume_state(id);
        return status.empty() || status == "deleting";
    }
};

TEST_F(VolumeOps, VolumeInfoOfABootVolumeWithImageMetadata) {
    // Seeding a server with a volume creates the attachment too; the volume id is found through
    // the state's attachments below.
    const std::string server = std::string(
        seed(R"({"servers": [{"name": "web", "volumes": [{"size": 3, "bootable": true, "metadata": {"a": "b"}}]}]})")
            .at("servers")
            .at(0)
            .as_string());
    std::string volume_id;
    const json::value current = state();
    // Scans every attachment; if several belong to the server, the last match wins.
    for (const auto& a : current.at("attachments").as_array()) {
        if (a.at("server_id").as_string() == server) volume_id = std::string(a.at("volume_id").as_string());
    }
    volume record;
    ASSERT_EQ(api().get_volume_info(volume_id, record), 0) << log_.dump();
    EXPECT_EQ(record.id, volume_id);
    EXPECT_EQ(record.status, "in-use");
    EXPECT_EQ(record.size, "3");
    EXPECT_EQ(record.bootable, "true");
    EXPECT_EQ(record.encrypted, "false");
    EXPECT_EQ(record.metadata, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
    ASSERT_EQ(record.attachments.size(), 1U);
    EXPECT_EQ(record.attachments[0].device, "/dev/vda");
    EXPECT_FALSE(record.image_metadata.image_id.empty());
    // The boot volume's image id must be the first image in the state, and its tenant the demo
    // project the client runs as.
    EXPECT_EQ(record.image_metadata.image_id, std::string(state().at("images").at(0).at("id").as_string()));
    EXPECT_EQ(record.tenant_id, cloud().project_id("demo"));
}

TEST_F(VolumeOps, VolumeInfoOfTheUpstreamSamples) {
    // The path regex is not anchored, so the short id prefix matches the GET of the full id below.
    serve("GET", "/volumes/f722", 200, kestrel_test::sample("volume/volumes/volume-show-response.json"));
    volume record;
    record.name = "kept";  // a null name leaves the field
    ASSERT_EQ(api().get_volume_info("f7223234-1afc-4d19-bfa3-d19deb6235ef", record), 0) << log_.dump();
    EXPECT_EQ(record.size, "10");
    EXPECT_EQ(record.name, "kept");
    EXPECT_EQ(record.volume_type, "__DEFAULT__");
    EXPECT_EQ(record.multiattach, "false");
    EXPECT_TRUE(record.attachments.empty());
    // An empty attachment array is reported at Info level, not as an error.
    EXPECT_TRUE(log_.contains("Info: int curlAPI::get_volume_info(const std::string&, volume&): volume attachments array is empty"));

    // The one upstream volume with attachments and image metadata (from the
    // detailed list), served as a single volume.
    const json::value list = json::parse(kestrel_test::sample("volume/volumes-list-detailed-response.json"));
    // Returns after the first volume that has image metadata; the FAIL below runs only when the
    // sample holds none.
    for (const auto& item : list.at("volumes").as_array()) {
        if (!item.as_object().contains("volume_image_metadata")) continue;
        // Wrapped as {"volume": item}, the shape of a single-volume answer, so the list entry can
        // be read by get_volume_info.
        serve("GET", "/volumes/v1$", 200, json::serialize(json::object{{"volume", item}}));
        volume detailed;
        ASSERT_EQ(api().get_volume_info("v1", detailed), 0) << log_.dump();
        EXPECT_EQ(detailed.image_metadata.checksum, std::string(item.at("volume_image_metadata").at("checksum").as_string()));
        EXPECT_EQ(detailed.image_metadata.size, std::string(item.at("volume_image_metadata").at("size").as_string()));
        EXPECT_EQ(detailed.attachments.size(), item.at("attachments").as_array().size());
        return;
    }
    FAIL() << "no volume with image metadata in the sample";
}

TEST_F(VolumeOps, VolumeInfoRefusesBadAnswers) {
    const json::value good = json::parse(kestrel_test::sample("volume/volumes/volume-show-response.json"));
    // Copies the valid sample and replaces one member with parsed JSON, so each row has exactly
    // one fault. with("attachments", "[1]") makes the attachment array hold a number.
    const auto with = [&](const std::string& member, const std::string& value) {
        json::value copy = good;
        copy.at("volume").as_object()[member] = json::parse(value);
        return json::serialize(copy);
    };
    // The 404 row returns 2; every answer that arrives but cannot be read returns 6.
    const std::vector<AnswerCase> cases{
        {"missing", 404, kestrel_test::sample("compute/errors/itemNotFound-404.json"), 2,
         ": unable to get details for volume v1, got http code: 404, API response: "},
        {"empty", 200, "{}", 6, ": volume object is empty"},
        {"volume no object", 200, R"({"volume": 1})", 6, ": json value is not a 'volume' object"},
        {"volume empty", 200, R"({"volume": {}})", 6, ": json object is empty. Expected volume info"},
        {"empty image metadata", 200, with("volume_image_metadata", "{}"), 6,
         ": json object value is empty. Expected volume image metadata"},
        {"image metadata no object", 200, with("volume_image_metadata", "[]"), 6,
         ": json value is not an object: volume image metadata"},
        {"metadata no object", 200, with("metadata", "\"x\""), 6, ": json value is not an object: volume metadata"},
        {"attachments no array", 200, with("attachments", "{}"), 6, ": json is not an array of volume attachments"},
        {"attachment no object", 200, with("attachments", "[1]"), 6, ": json value is not an object: volume attachment"},
        {"attachment empty", 200, with("attachments", "[{}]"), 6,
         ": json object value is empty. Expected volume attachment info"},
        {"status a number", 200, with("status", "1"), 6, ": exception:"},
        {"not JSON", 200, "volume", 6, ": json parsing failed"},
    };
    answer_cases("GET", "/volumes/v1$", cases, [&](const AnswerCase&) {
        volume record;
        return api().get_volume_info("v1", record);
    });
}

// Checks the exact POST body, member order included. Size goes out as the number 1, and a bootable
// source with an image id sends "imageRef". consistencygroup_id is sent as null.
TEST_F(VolumeOps, CreateVolumeBodies) {
    volume source;
    source.size = "1";
    source.availability_zone = "nova";
    source.bootable = "true";
    source.image_metadata.image_id = std::string(state().at("images").at(0).at("id").as_string());
    source.description = "disk";
    source.metadata = {{"a", "b"}, {"c", "d"}};
    source.volume_type = "fast";
    source.name = "restored";

    std::string id;
    ASSERT_EQ(api().create_volume(source, id, ""), 0) << log_.dump();
    EXPECT_FALSE(id.empty());
    std::string status;
    // The fake cloud moves the volume one state per read. Its third read reports "available",
    // which the snapshot below needs.
    for (int read = 0; read < 3; ++read) (void)api().get_volume_status(id, status);  // creating, downloading, available
    ASSERT_EQ(status, "available");
    EXPECT_EQ(last_body("POST", "/volumes"),
              R"({"volume": {"size": 1, "availability_zone": "nova", "imageRef": ")" + source.image_metadata.image_id +
                  R"(", "description": "disk", "metadata": {"a": "b", "c": "d"}, "volume_type": "fast", )"
                  R"("consistencygroup_id": null, "name": "restored"}})");

    // From a snapshot: neither image nor metadata, a fixed description.
    std::string snapshot;
    // Snapshot of the new volume, followed by two status reads that bring it to "available" before
    // it serves as a source.
    ASSERT_EQ(api().create_snapshot("backup", id, "restored", snapshot), 0) << log_.dump();
    for (int read = 0; read < 2; ++read) (void)api().get_snapshot_status(snapshot, status);  // creating, available
    std::string from_snapshot;
    ASSERT_EQ(api().create_volume(source, from_snapshot, snapshot), 0) << log_.dump();
    // With a snapshot id the body carries "snapshot_id" instead of "imageRef", leaves out
    // metadata, and replaces the description with "Based on snapshot <id>".
    EXPECT_EQ(last_body("POST", "/volumes"),
              R"({"volume": {"size": 1, "availability_zone": "nova", "snapshot_id": ")" + snapshot +
                  R"(", "description": "Based on snapshot )" + snapshot +
                  R"(", "volume_type": "fast", "consistencygroup_id": null, "name": "restored"}})");

    // A bootable source without image id sends a null image reference.
    serve("POST", "/volumes$", 202, R"({"volume": {"id": "v9"}})");
    // The source is still bootable, so an empty image id gives "imageRef": null. Cleared metadata
    // is sent as an empty object.
    source.image_metadata.image_id.clear();
    source.metadata.clear();
    ASSERT_EQ(api().create_volume(source, id, ""), 0);
    // The created id is taken from the answer, here the served "v9".
    EXPECT_EQ(id, "v9");
    EXPECT_NE(last_body("POST", "/volumes").find(R"("imageRef": null, "description": "disk", "metadata": {})"),
              std::string::npos);
}

// Quotes and commas in recorded values must not open new members of the body.
TEST_F(VolumeOps, CreateVolumeKeepsRecordedValuesInTheirPlace) {
    volume source;
    source.size = R"(1, "imageRef": "evil")";
    source.name = R"(n", "size": "2)";
    serve("POST", "/volumes$", 202, R"({"volume": {"id": "v9"}})");
    std::string id;
    ASSERT_EQ(api().create_volume(source, id, ""), 0);
    const json::value sent = json::parse(last_body("POST", "/volumes"));
    // A size that is not a plain number is sent as a string, unchanged, instead of becoming raw
    // JSON.
    EXPECT_EQ(sent.at("volume").at("size").as_string(), source.size);
    EXPECT_EQ(sent.at("volume").at("name").as_string(), source.name);
    // No injected imageRef appears, and none is sent anyway because the source is not bootable.
    EXPECT_FALSE(sent.at("volume").as_object().contains("imageRef"));
}

TEST_F(VolumeOps, CreateVolumeFailures) {
    volume source;
    source.size = "1";
    // The HTTP refusal returns 2; a 202 whose body lacks a usable volume returns 6.
    const std::vector<AnswerCase> cases{
        {"refused", 400, R"({"badRequest": {"code": 400, "message": "no"}})", 2,
         ": unable to create a volume, got http code: 400, API response: "},
        {"error member", 202, R"({"badRequest": {"code": 400, "message": "no"}})", 6,
         ": returned code: 400, error message: \"no\""},
        {"unexpected member", 202, R"({"x": 1})", 6, ": server returned not a 'volume' object"},
        {"no id", 202, R"({"volume": {"status": "creating"}})", 6, ": got empty ID for created volume"},
        {"volume empty", 202, R"({"volume": {}})", 6, ": json object is empty. Expected volume info"},
        {"volume no object", 202, R"({"volume": "v"})", 6, ": json value is not an object"},
        {"empty", 202, "{}", 6, ": volume object is empty"},
    };
    answer_cases("POST", "/volumes$", cases, [&](const AnswerCase& c) {
        std::string id = "unchanged";
        const int result = api().create_volume(source, id, "");
        // Every failing row must leave the caller's id untouched.
        EXPECT_EQ(id, "unchanged");
        // A refusal shows what was sent.
        if (c.status == 400) {
            EXPECT_TRUE(log_.contains("POST request was:\n{\"volume\": {\"size\": 1")) << log_.dump();
        }
        return result;
    });

    // The sample creation answer, served after the table, succeeds and yields the id it holds.
    serve("POST", "/volumes$", 202, kestrel_test::sample("volume/volumes/volume-create-response.json"));
    std::string id;
    EXPECT_EQ(api().create_volume(source, id, ""), 0);
    EXPECT_EQ(id, "2b955850-f177-45f7-9f49-ecb2c256d161");
}

TEST_F(VolumeOps, VolumeStatusAndDeletion) {
    const auto ids = seed_volumes(2);
    std::string status;
    ASSERT_EQ(api().get_volume_status(ids[0], status), 0);
    EXPECT_EQ(status, "available");
    // A missing volume is not an error: the call returns 0 with the status
    // "volume-does-not-exist".
    ASSERT_EQ(api().get_volume_status("missing", status), 0);
    EXPECT_EQ(status, "volume-does-not-exist");
    // An id cannot reach another path or add a query.
    ASSERT_EQ(api().get_volume_status("../x?all_tenants=1", status), 0);
    EXPECT_EQ(status, "volume-does-not-exist");
    // The escaped id stays in one path segment and the query is empty, so "?all_tenants=1" never
    // became a query.
    const auto sent = requests_to("GET", "/volumes/..%2Fx%3Fall_tenants%3D1");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].at("query").as_string(), "");
    // An unanchored "/volumes/" path catches the next volume GET, whatever its id. Status 500
    // returns 2; a "volume" that is no object returns 6.
    serve("GET", "/volumes/", 500, "{}");
    EXPECT_EQ(api().get_volume_status(ids[0], status), 2);
    serve("GET", "/volumes/", 200, R"({"volume": []})");
    EXPECT_EQ(api().get_volume_status(ids[0], status), 6);

    ASSERT_EQ(api().delete_volume(ids[0]), 0);
    // Deletion is checked in the fake cloud's state, not only by the return value.
    EXPECT_TRUE(gone(ids[0]));
    EXPECT_TRUE(log_.contains("Info: Volume '" + ids[0] + "' was removed successfully"));
    // A missing volume counts as deleted, with a Warning.
    ASSERT_EQ(api().delete_volume("missing"), 0);
    EXPECT_TRUE(log_.contains("Warning: int kestrel::openstack::curlAPI_base::delete_volume(const std::string&): volume "
                              "'missing' does not exist"));
    // An attached volume cannot be deleted.
    const auto attached = attach_all({ids[1]});
    // The fake cloud refuses deleting an in-use volume with 400, which delete_volume returns as 2.
    EXPECT_EQ(api().delete_volume(ids[1]), 2);
    EXPECT_TRUE(log_.contains(": unable to delete volume " + ids[1] + ", got http code: 400"));
    serve("DELETE", "/volumes/", 202, R"({"badRequest": {"code": 400, "message": "odd"}})");
    // A 202 carrying an error object returns 6 and logs the code and message from the body.
    EXPECT_EQ(api().delete_volume(ids[1]), 6);
    EXPECT_TRUE(log_.contains("delete_volume(const std::string&): returned code: 400, error message: \"odd\""));
}

TEST_F(VolumeOps, AttachAndDetach) {
    const auto ids = seed_volumes(1);
    const std::string vm = settings_.kestrel_vm_id;
    ASSERT_EQ(api().attach_volume(vm, ids[0]), 0) << log_.dump();
    // No device is requested, so "device" is sent as null.
    EXPECT_EQ(last_body("POST", "/os-volume_attachments"),
              R"({"volumeAttachment": {"volumeId": ")" + ids[0] + R"(", "device": null}})");
    ASSERT_EQ(api().detach_volume(vm, ids[0]), 0) << log_.dump();
    EXPECT_TRUE(log_.contains("Info: Volume '" + ids[0] + "' was successfully detached from VM '" + vm + "'"));
    // Not attached (any more): the service answers 404.
    EXPECT_EQ(api().detach_volume(vm, ids[0]), 2);

    // A 202 whose body is a not-found error still counts as detached (0) but logs code 404. Other
    // error bodies, an empty object and plain text return 6.
    const std::vector<AnswerCase> detach_cases{
        {"202 with a not-found error body", 202, kestrel_test::sample("compute/errors/itemNotFound-404.json"), 0,
         ": returned code: 404"},
        {"202 with another error", 202, R"({"computeFault": {"code": 500, "message": "x"}})", 6},
        {"202 with an empty object", 202, "{}", 6},
        {"202 with an error that is no object", 202, R"({"computeFault": 1})", 6},
        {"202 with text", 202, "detached", 6},
    };
    answer_cases("DELETE", "/os-volume_attachments/", detach_cases,
                 [&](const AnswerCase&) { return api().detach_volume(vm, ids[0]); });

    // A 400 refusal returns 2; an answer without a usable volumeAttachment returns 6.
    const std::vector<AnswerCase> attach_cases{
        {"upstream answer", 200, kestrel_test::sample("compute/os-volume_attachments/attach-volume-to-server-resp.json"), 0},
        {"refused", 400, R"({"badRequest": {"code": 400}})", 2},
        {"attachment empty", 200, R"({"volumeAttachment": {}})", 6},
        {"attachment no object", 200, R"({"volumeAttachment": 1})", 6},
        {"empty", 200, "{}", 6},
    };
    answer_cases("POST", "/os-volume_attachments$", attach_cases,
                 [&](const AnswerCase&) { return api().attach_volume(vm, ids[0]); });
}

// Each entry is detached on its own. Only successful entries lose their attached flag, and the
// call returns 2 when any entry stays attached.
TEST_F(VolumeOps, DetachVolumesReportsAnyEntryThatStaysAttached) {
    const auto ids = seed_volumes(3);
    auto list = attach_all(ids);
    // The first detach fails, the others succeed.
    serve("DELETE", "/os-volume_attachments/" + ids[0], 500, R"({"computeFault": {"code": 500}})");
    EXPECT_EQ(api().detach_volumes(list, settings_.kestrel_vm_id), 2);
    EXPECT_TRUE(list[0].attached);
    EXPECT_FALSE(list[1].attached);
    EXPECT_FALSE(list[2].attached);
    EXPECT_TRUE(log_.contains(": unable to detach volume '" + ids[0] + "' from server '" + settings_.kestrel_vm_id + "'"));
    EXPECT_TRUE(log_.contains("Info: Wait while the detached volume '" + ids[1] + "' changes its state to 'available' ..."));

    // Only what is detached is deleted.
    api().remove_volumes(list);
    std::string status;
    ASSERT_EQ(api().get_volume_status(ids[0], status), 0);
    EXPECT_EQ(status, "in-use");
    EXPECT_TRUE(gone(ids[1]));
    EXPECT_TRUE(gone(ids[2]));

    // Again: the remaining entry goes now; detached entries are skipped.
    cloud().control("DELETE", "/_fake/requests");
    EXPECT_EQ(api().detach_volumes(list, settings_.kestrel_vm_id), 0);
    EXPECT_FALSE(list[0].attached);
    EXPECT_EQ(requests_to("DELETE", "").size(), 1U);
    // An empty list is a success with nothing to do.
    std::vector<volume_attachment_status> none;
    EXPECT_EQ(api().detach_volumes(none, settings_.kestrel_vm_id), 0);
}

TEST_F(VolumeOps, DetachVolumesWaitIsBounded) {
    const auto ids = seed_volumes(2);
    auto list = attach_all(ids);
    // The first volume never becomes available; the second one's status
    // cannot be read.
    serve("GET", "/volumes/" + ids[0], 200, R"({"volume": {"status": "detaching"}})", -1);
    serve("GET", "/volumes/" + ids[1], 500, "{}", -1);
    // Cleared so the GET count below includes only the polls made by detach_volumes.
    cloud().control("DELETE", "/_fake/requests");
    sleeps_ = 0;
    // Under this limit the first volume is polled three times, then given up with "Break by
    // timeout 3". Both entries stay attached.
    const kestrel_test::ScopedPollLimit limit(3);
    EXPECT_EQ(api().detach_volumes(list, settings_.kestrel_vm_id), 2);
    EXPECT_TRUE(list[0].attached);
    EXPECT_TRUE(list[1].attached);
    EXPECT_EQ(requests_to("GET", "/volumes/" + ids[0]).size(), 3U);
    EXPECT_EQ(sleeps_, 4);  // 3 before the polls of the first, one before the second's
    EXPECT_TRUE(log_.contains(": unable to detach volume: '" + ids[0] + "' from server: '" + settings_.kestrel_vm_id +
                              "'. Break by timeout 3"));
    EXPECT_TRUE(log_.contains(": unable to get status of volume: '" + ids[1] + "'"));
}

TEST_F(VolumeOps, SnapshotsAndCleanAfterBackup) {
    const auto ids = seed_volumes(1);
    const std::string unnamed = std::string(seed(R"({"volumes": [{"size": 1}]})").at("volumes").at(0).as_string());
    // A volume without a name names its snapshot after its id.
    volume record;
    record.id = unnamed;
    std::string snapshot;
    // With no name on the record, the snapshot is named "snapshot-<id>" and sent with "force":
    // true.
    ASSERT_EQ(api().create_snapshot("nightly", record, snapshot), 0) << log_.dump();
    EXPECT_EQ(last_body("POST", "/snapshots"), R"({"snapshot": {"name": "snapshot-)" + unnamed +
                                                   R"(", "description": "nightly", "volume_id": ")" + unnamed +
                                                   R"(", "force": true}})");
    std::string status;
    // The fake cloud answers "creating" on the first read and "available" on the second.
    ASSERT_EQ(api().get_snapshot_status(snapshot, status), 0);
    EXPECT_EQ(status, "creating");
    ASSERT_EQ(api().get_snapshot_status(snapshot, status), 0);
    EXPECT_EQ(status, "available");

    // Backup clean-up: the copy made from the snapshot is detached and
    // deleted, then the snapshot.
    std::string copy;
    volume source;
    source.size = "1";
    // The copy needs two reads to become available and is then attached, as a backup would leave
    // it.
    ASSERT_EQ(api().create_volume(source, copy, snapshot), 0) << log_.dump();
    for (int read = 0; read < 2; ++read) (void)api().get_volume_status(copy, status);  // creating, then available
    auto list = attach_all({copy});
    // Detaches and deletes the copy, then deletes the snapshot. Its return value is not checked;
    // the effects are checked in the state and the request log.
    api().clean_after_backup({snapshot}, list, settings_.kestrel_vm_id);
    EXPECT_FALSE(list[0].attached);
    EXPECT_TRUE(gone(copy));
    // The snapshot is deleted with exactly one request.
    EXPECT_EQ(requests_to("DELETE", "/snapshots/" + snapshot).size(), 1U);
    EXPECT_TRUE(log_.contains("Info: Snapshot '" + snapshot + "' was removed successfully"));

    // Unlike create_volume, a 400 with an error body returns 6 here, and a 500 with plain text
    // fails parsing with 6.
    const std::vector<AnswerCase> cases{
        {"upstream answer", 202, kestrel_test::sample("volume/snapshots/snapshot-create-response.json"), 0, ""},
        {"refusal body", 400, R"({"badRequest": {"code": 400, "message": "no"}})", 6,
         ": returned code: 400, error message: \"no\""},
        {"no id", 202, R"({"snapshot": {"status": "creating"}})", 6, ": got empty ID for created snapshot"},
        {"snapshot empty", 202, R"({"snapshot": {}})", 6, ": json object is empty. Expected snapshot info"},
        {"not JSON", 500, "Internal Server Error", 6, ": json parsing failed"},
    };
    answer_cases("POST", "/snapshots$", cases, [&](const AnswerCase& c) {
        std::string id;
        const int result = api().create_snapshot("d", ids[0], "v0", id);
        if (c.result == 0) {
            EXPECT_EQ(id, "b36476e5-d18b-47f9-ac69-4818cb43ee21");
        }
        return result;
    });
    // The unanchored prefix matches the full snapshot id; the sample reports "creating".
    serve("GET", "/snapshots/4a58", 200, kestrel_test::sample("volume/snapshots/snapshot-show-response.json"));
    ASSERT_EQ(api().get_snapshot_status("4a584cae-e4ce-429b-9154-d4c9eb8fda4c", status), 0);
    EXPECT_EQ(status, "creating");
    // A 202 that carries an error object makes delete_snapshot return 6.
    serve("DELETE", "/snapshots/", 202, R"({"badRequest": {"code": 400, "message": "busy"}})");
    EXPECT_EQ(api().delete_snapshot("s"), 6);
}

}  // namespace

"""Cinder back-end of the integration stage whose snapshots fail.

The fake volume driver shipped with Cinder (metadata only, no data), reporting
the back-end name "failsnap"; every snapshot made on it ends in status
"error", as on a storage array that refuses one. Volume types whose
volume_backend_name property is "failsnap" place volumes here.
"""
from cinder import exception
from cinder.tests import fake_driver


class FailingSnapshotDriver(fake_driver.FakeLoggingVolumeDriver):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.backend_name = 'failsnap'

    def create_snapshot(self, snapshot):
        raise exception.VolumeBackendAPIException(
            data='integration stage: snapshots of this back-end fail')

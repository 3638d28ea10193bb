"""Compute driver of the integration stage: Nova's fake driver with a root
disk in a file.

A server booted from an image gets the file INSTANCES_PATH/<uuid>/disk
([DEFAULT] instances_path of nova-compute, the place the libvirt driver
uses), holding the image's disk as raw bytes (a qcow2 image is converted,
as libvirt does with force_raw_images). A snapshot (Nova's createImage)
writes that file as qcow2 with qemu-img and uploads it to the image service
through Nova's image API, as the libvirt driver does with a qcow2
snapshot_image_format, so the image holds whatever a test wrote into the
file, in a qcow2 container.
Deleting the server removes its directory. Servers booted from a volume have
no such file: Nova snapshots their volumes, never through the driver.

nova-compute loads it with compute_driver = disk_file_driver.DiskFileDriver;
Nova looks for drivers in nova.virt only, so start-nova-cinder.sh adds this
directory to that package's path.
"""
import os
import shutil
import subprocess

from nova.compute import task_states
from nova import conf
from nova import exception
from nova.image import glance
from nova.virt import fake

CONF = conf.CONF


def disk_path(instance_uuid):
    return os.path.join(CONF.instances_path, instance_uuid, 'disk')


class DiskFileDriver(fake.FakeDriver):
    def __init__(self, virtapi, read_only=False):
        super().__init__(virtapi, read_only)
        self._image_api = glance.API()

    def spawn(self, context, instance, image_meta, injected_files,
              admin_password, allocations, network_info=None,
              block_device_info=None, power_on=True, accel_info=None):
        # A server booted from a volume has no image reference.
        if instance.image_ref:
            path = disk_path(instance.uuid)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            partial = path + '.part'
            self._image_api.download(context, instance.image_ref,
                                     dest_path=partial)
            if image_meta.obj_attr_is_set('disk_format') and \
                    image_meta.disk_format == 'qcow2':
                raw = path + '.raw'
                subprocess.run(['qemu-img', 'convert', '-f', 'qcow2', '-O', 'raw',
                                partial, raw], check=True, capture_output=True)
                os.replace(raw, partial)
            os.replace(partial, path)
        super().spawn(context, instance, image_meta, injected_files,
                      admin_password, allocations, network_info,
                      block_device_info, power_on, accel_info)

    def snapshot(self, context, instance, image_id, update_task_state):
        if instance.uuid not in self.instances:
            raise exception.InstanceNotRunning(instance_id=instance.uuid)
        path = disk_path(instance.uuid)
        if not os.path.exists(path):
            raise exception.NovaException(
                'integration stage: server %s has no disk file %s'
                % (instance.uuid, path))
        update_task_state(task_state=task_states.IMAGE_PENDING_UPLOAD)
        # The file holds raw bytes, written as qcow2 like a libvirt
        # snapshot; the container format follows the image the server was
        # booted from, as with libvirt.
        image_meta = instance.image_meta
        metadata = {
            'disk_format': 'qcow2',
            'container_format': (image_meta.container_format
                                 if image_meta.obj_attr_is_set('container_format')
                                 else 'bare'),
        }
        update_task_state(task_state=task_states.IMAGE_UPLOADING,
                          expected_state=task_states.IMAGE_PENDING_UPLOAD)
        snapshot = path + '.snapshot.qcow2'
        try:
            subprocess.run(['qemu-img', 'convert', '-f', 'raw', '-O', 'qcow2',
                            path, snapshot], check=True, capture_output=True)
            with open(snapshot, 'rb') as disk:
                self._image_api.update(context, image_id, metadata, disk)
        finally:
            try:
                os.unlink(snapshot)
            except OSError:
                pass

    def destroy(self, context, instance, network_info, block_device_info=None,
                destroy_disks=True, destroy_secrets=True):
        super().destroy(context, instance, network_info, block_device_info,
                        destroy_disks, destroy_secrets)
        if destroy_disks:
            shutil.rmtree(os.path.dirname(disk_path(instance.uuid)),
                          ignore_errors=True)

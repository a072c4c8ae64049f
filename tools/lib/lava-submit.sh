# shellcheck shell=bash
# Sourced by tools/lava. Its server functions (server_submit, server_results,
# server_judge, publish_files) are host/lavaclient.py now, which the LAVA
# lane's port calls; tools/lava --submit, --results and --publish go with
# that port.

# How long a job may wait for a device, and how long it may take all told.
# shellcheck disable=SC2034 # tools/lava's
queued_limit=${CLOCKWAIT_LAVA_QUEUED_LIMIT:-1800}
# shellcheck disable=SC2034 # tools/lava's
job_limit=${CLOCKWAIT_LAVA_JOB_LIMIT:-7200}

"""Stand-in for the package's settings object. Tests rebind its attributes.

ROOT_PATH: the per-user folder of the cloud client's token and notice files
(never created by the client).
CLOUD_BASE_URL: the cloud research service's base address, ending in "/";
the environment variable VESMIRA_URL, when set, takes its place.
QUIVRA_URL: the stock screening service's address; no such service exists
here, so it is unset and screening attempts fail.
"""
import os

ROOT_PATH = os.path.join(os.path.expanduser("~"), ".vesmira")
CLOUD_BASE_URL = "https://cloud.vesmira.example/sdk/"
QUIVRA_URL = None

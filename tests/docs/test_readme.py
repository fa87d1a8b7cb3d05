"""The README's service example runs as written: its Python blocks, in order, in a fresh
interpreter, with the S3 lines against a local moto server."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BUCKET = "my-bucket"


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


@pytest.fixture
def s3_config(tmp_path, moto_endpoint):
    """A configuration whose [aws] section points at a moto server holding the README's
    bucket; returns the environment to run the example in."""
    import boto3

    from ..loopback import aws_settings, write_cloud_config

    endpoint = moto_endpoint
    config = write_cloud_config(tmp_path / "config.ini", {"aws": aws_settings(endpoint)})
    boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="testing",
                 aws_secret_access_key="testing-secret",
                 region_name="us-east-1").create_bucket(Bucket=BUCKET)
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(QUILMAREST_CONFIG_FILE=str(config), AWS_ENDPOINT_URL=endpoint,
               OMP_NUM_THREADS="2")
    return env, endpoint


def test_readme_service_example_runs(tmp_path, s3_config):
    env, endpoint = s3_config
    section = README.read_text(encoding="utf-8").split("## Using the services", 1)[1]
    blocks = python_blocks(section)
    code = "\n".join(blocks)
    for operation in ("build_from_df", "get_coreset", "fit", "predict", "get_cleaning_samples",
                      "partial_build_from_df", "remove_samples", "save", "load", "s3://"):
        assert operation in code
    work = tmp_path / "run"
    work.mkdir()
    done = subprocess.run([sys.executable, "-c", code], cwd=work, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "n_represents=" in done.stdout  # the printed tree
    # fit says what it trained on; the example's frames give the sample ids no index trap
    assert "XGBClassifier trained on level 1 (level=1) of tree 0" in done.stdout
    assert "is not used as the sample ids" not in done.stderr
    assert len(list((work / "saved_services").iterdir())) == 1

    import boto3

    listed = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="testing",
                          aws_secret_access_key="testing-secret",
                          region_name="us-east-1").list_objects_v2(Bucket=BUCKET)
    keys = [o["Key"] for o in listed.get("Contents", [])]
    assert any(k.startswith("services/coresettreeservicedtc_") and
               k.endswith("service_params.json") for k in keys), keys

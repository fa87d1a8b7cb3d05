"""Writing the estimator table and the probability table, with and without gzip."""

import gzip
import os
import re
import shutil

import numpy as np
import pytest

TABLE = np.array([["a" * 32, "1.1234"], ["b" * 32, "5.9999"]])


class FakeService:
    def __init__(self, table=TABLE):
        self.table = table
        self.calls = []

    def get_estimator(self, **kw):
        self.calls.append(kw)
        return self.table


@pytest.fixture
def save(an, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def run(service=None, **kw):
        service = service or FakeService()
        an.CoresetTreeServiceAnalytics.save_estimator(service, **kw)
        return service

    return run


needs_gzip = pytest.mark.skipif(shutil.which("gzip") is None, reason="no gzip program on the path")


def reported(out):
    est = re.search(r"^Estimator saved to: (.*)$", out, re.M).group(1)
    pre = re.search(r"^Preprocessing data saved to: (.*)$", out, re.M).group(1)
    return est, pre


@needs_gzip
def test_defaults_land_in_cwd_compressed(save, tmp_path, capsys):
    svc = save()
    assert svc.calls == [{"level": 0, "seq_from": None, "seq_to": None, "method": 1, "num_seq": 1}]
    est, pre = reported(capsys.readouterr().out)
    assert re.fullmatch(re.escape(str(tmp_path)) + r"/estimator_\d{14}\.csv\.gz", est)
    assert re.fullmatch(re.escape(str(tmp_path)) + r"/preprocessing_\d{14}\.csv\.gz", pre)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([os.path.basename(est), os.path.basename(pre)])
    with gzip.open(est, "rt") as f:
        assert f.read().splitlines() == ["a" * 32 + ",1.1234", "b" * 32 + ",5.9999"]
    with gzip.open(pre, "rt") as f:
        lines = f.read().splitlines()
    assert len(lines) == 7 and all(len(line.split(",")) == 18 for line in lines)


@pytest.mark.parametrize("given, written", [
    ("out/est", "out/est.csv"),
    ("out/est.txt", "out/est.csv"),
    ("out/deep/est.tar.gz", "out/deep/est.tar.csv"),
])
def test_given_paths_take_csv_suffix(save, tmp_path, capsys, given, written):
    save(estimator_path=str(tmp_path / given), preprocessing_data_path=tmp_path / "p" / "prob", gzip=False)
    est, pre = reported(capsys.readouterr().out)
    assert est == str(tmp_path / written) and (tmp_path / written).is_file()
    assert pre == str(tmp_path / "p" / "prob.csv") and (tmp_path / "p" / "prob.csv").is_file()


def test_existing_directory_is_a_file_name(save, tmp_path):
    (tmp_path / "out").mkdir()
    save(estimator_path=str(tmp_path / "out"), gzip=False)
    assert (tmp_path / "out.csv").is_file() and (tmp_path / "out").is_dir()


def test_empty_table_gives_empty_file(save, tmp_path):
    save(FakeService(np.empty((0, 2), dtype=str)), estimator_path=str(tmp_path / "e"), gzip=False)
    assert (tmp_path / "e.csv").read_text() == ""


def test_missing_gzip_is_reported(an, save, capsys, monkeypatch):
    monkeypatch.setattr(an.shutil, "which", lambda name: None)
    save(estimator_path="e", preprocessing_data_path="p")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "gzip is not installed. Please install gzip to compress the files."
    assert out[1].endswith("e.csv") and out[2].endswith("p.csv")


@needs_gzip
def test_path_with_shell_characters_is_one_argument(save, tmp_path):
    name = "a b; touch pwned $(touch pwned2) 'q'"
    save(estimator_path=str(tmp_path / name), preprocessing_data_path=str(tmp_path / "p"))
    assert (tmp_path / (name + ".csv.gz")).is_file()
    assert not (tmp_path / "pwned").exists() and not (tmp_path / "pwned2").exists()


@needs_gzip
def test_path_like_an_option_is_a_file(save, tmp_path):
    save(estimator_path="-v", preprocessing_data_path="--help")
    assert (tmp_path / "-v.csv.gz").is_file() and (tmp_path / "--help.csv.gz").is_file()


@needs_gzip
def test_existing_gz_is_overwritten(save, tmp_path):
    (tmp_path / "e.csv.gz").write_bytes(b"old")
    save(estimator_path="e", preprocessing_data_path="p")
    with gzip.open(tmp_path / "e.csv.gz", "rt") as f:
        assert f.read().startswith("a" * 32)


def test_failed_compression_reports_the_plain_file(an, save, tmp_path, capsys, monkeypatch):
    false = shutil.which("false")
    if false is None:
        pytest.skip("no 'false' program")
    monkeypatch.setattr(an.shutil, "which", lambda name: false)
    with pytest.warns(UserWarning, match="gzip could not compress"):
        save(estimator_path="e", preprocessing_data_path="p")
    est, pre = reported(capsys.readouterr().out)
    assert (est, pre) == ("e.csv", "p.csv")
    assert (tmp_path / "e.csv").is_file() and not (tmp_path / "e.csv.gz").exists()


def test_method_three_table_and_unknown_method(save, tmp_path):
    save(method=3, preprocessing_data_path="p", estimator_path="e", gzip=False)
    lines = (tmp_path / "p.csv").read_text().splitlines()
    assert len(lines) == 7 and all(len(line.split(",")) == 10 for line in lines)
    (tmp_path / "p.csv").unlink()
    (tmp_path / "e.csv").unlink()
    svc = FakeService()
    with pytest.raises(ValueError, match=r"^Invalid method number\.$"):
        save(svc, method=4, gzip=False)
    assert svc.calls and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kw, name", [
    ({"level": False}, "level"), ({"num_seq": None}, "num_seq"), ({"method": "1"}, "method"),
])
def test_int_arguments_are_exact(save, kw, name):
    svc = FakeService()
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected int, got "):
        save(svc, **kw)
    assert svc.calls == []


def test_empty_path_fails_before_writing(save, tmp_path):
    with pytest.raises(ValueError):
        save(estimator_path="", gzip=False)
    assert list(tmp_path.iterdir()) == []

"""Every relative link of the README and the guide pages points at a file that exists and, with an
anchor, at a heading of that file (anchors made as the repository host makes them)."""
import re
import urllib.parse

import pytest

from _pages import PAGES, name

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def unfenced(text):
    return re.sub(r"^```.*?^```$", "", text, flags=re.M | re.S)


def prose(text):
    """The text without its fenced blocks and code spans, where brackets are code."""
    return re.sub(r"`[^`\n]*`", "", unfenced(text))


def anchors(path):
    """The anchors of a Markdown file's headings: lower case, punctuation dropped, blanks made
    hyphens, and a repeated one numbered."""
    seen, found = {}, set()
    for heading in re.findall(r"^#{1,6} (.+)$", unfenced(path.read_text(encoding="utf-8")), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(f"{slug}-{count}" if count else slug)
    return found


def test_anchors_as_the_host_makes_them(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("# Errors\n## A chart's numbers\n## Threads, forks and signals\n## `util.http` calls\n"
                    "## Notes\n## Notes\n```\n# not a heading\n```\n## 数据错误\n", encoding="utf-8")
    assert anchors(page) == {"errors", "a-charts-numbers", "threads-forks-and-signals", "utilhttp-calls", "notes",
                             "notes-1", "数据错误"}


@pytest.mark.parametrize("page", PAGES, ids=name)
def test_every_relative_link_resolves(page):
    broken = []
    for target in LINK.findall(prose(page.read_text(encoding="utf-8"))):
        if urllib.parse.urlsplit(target).scheme:
            continue
        path, _, anchor = target.partition("#")
        file = (page.parent / urllib.parse.unquote(path)).resolve() if path else page
        if not file.is_file():
            broken.append(f"{target}: no file {file}")
        elif anchor and anchor not in anchors(file):
            broken.append(f"{target}: no heading of {file.name} has the anchor #{anchor}")
    assert not broken, "\n".join(broken)

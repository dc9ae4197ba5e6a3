#!/usr/bin/env python3
"""The include check catches each kind of forbidden include, on a small tree
laid out like ours with the real rules of docs/architecture.md."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

FILES = {
    'platform/core/Value.h': '',
    'platform/threads/RunLoop.h': '#include "platform/core/Value.h"\n',
    'platform/net/URLSession.h': '#include "platform/threads/RunLoop.h"\n',
    'platform/net/internal/URLTransfer.h': '',
    'platform/net/URLSession.cpp': '#include "platform/net/internal/URLTransfer.h"\n',
    'pigeon/PGApi.h': '#include "platform/net/URLSession.h"\n',
    'pigeon/internal/AppCommunicate.h': '',
    'pigeon/PGApi.cpp': '#include "pigeon/internal/AppCommunicate.h"\n',
    'OtterApi/OtterApi.h': '',
    'OtterApi/OtterApi.cpp': '#include "HeronOpenApi_IOS/internal/HRAppidConvert.h"\n',
    'HeronOpenApi_IOS/internal/HRAppidConvert.h': '',
    'FinchSDK/FinchSDK.h': '',
    'app/AppDelegate.h': '#include "pigeon/PGApi.h"\n#include "FinchSDK/FinchSDK.h"\n',
    'tests/pigeon/CodecTest.cpp': '#include "pigeon/internal/AppCommunicate.h"\n',
    'tests/platform/net/TransferTest.cpp': '#include "platform/net/internal/URLTransfer.h"\n',
    'fuzz/pigeon_message_fuzz.cpp': '#include "pigeon/internal/AppCommunicate.h"\n',
    'tools/console/Console.cpp': '#include "app/AppDelegate.h"\n',
}

# Each forbidden include, and the file it is added to.
FORBIDDEN = [
    ('platform/core/Value.h', 'platform/threads/RunLoop.h'),        # a layer reaches up
    ('platform/threads/RunLoop.h', 'platform/net/URLSession.h'),     # ... and sideways
    ('pigeon/PGApi.h', 'FinchSDK/FinchSDK.h'),                       # an SDK calls another
    ('pigeon/PGApi.h', 'app/AppDelegate.h'),                         # an SDK reaches the shell
    ('platform/net/URLSession.h', 'pigeon/PGApi.h'),                 # the platform reaches an SDK
    ('app/AppDelegate.h', 'pigeon/internal/AppCommunicate.h'),       # the shell reaches an internal
    ('app/AppDelegate.h', 'tools/console/Console.cpp'),              # the shell includes its program
    ('tests/platform/net/TransferTest.cpp', 'pigeon/PGApi.h'),       # tests keep their folder's rules
    ('tests/pigeon/CodecTest.cpp', 'platform/net/internal/URLTransfer.h'),  # another layer's internal
    ('pigeon/PGApi.h', 'pigeon/internal/AppCommunicate.h'),          # a public header shows an internal
]


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.makedirs(os.path.join(self.root, 'docs'))
        shutil.copy(os.path.join(HERE, '..', 'docs', 'architecture.md'), os.path.join(self.root, 'docs'))
        for path, text in FILES.items():
            self.write(path, text)
        subprocess.run(['git', 'init', '-q', self.root], check=True)

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)

    def test_the_allowed_tree_passes(self):
        self.assertEqual(check_layers.check(self.root), [])

    def test_each_forbidden_include_is_reported(self):
        for source, target in FORBIDDEN:
            with self.subTest(source=source, target=target):
                original = FILES[source]
                self.write(source, original + f'#include "{target}"\n')
                problems = check_layers.check(self.root)
                self.write(source, original)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(f'{source}:'), problems)
                self.assertIn(target, problems[0])

    def test_a_folder_without_a_rule_is_reported(self):
        self.write('newsdk/Thing.h', '#include "platform/core/Value.h"\n')
        problems = check_layers.check(self.root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn('no rule covers newsdk', problems[0])


if __name__ == '__main__':
    unittest.main()

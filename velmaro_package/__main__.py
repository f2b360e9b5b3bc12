import sys

from velmaro_package.cli import main

sys.exit(main())

import sys

from voxelworks.cli import main

sys.exit(main())

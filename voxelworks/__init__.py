"""Pure-Python companions of the regionWorks, gaugeWorks and sieveWorks modules."""
